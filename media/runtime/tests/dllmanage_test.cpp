// The binding layer against the real stand-ins in build/bin, and against a
// copy of a media library in other folders.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"
#include "platform/module.h"
#include "testing/vxsslenc.h"

namespace fs = std::filesystem;

namespace {

// Lowercase hex of the SHA-1 of data, computed by OpenSSL apart from the code under test. Each
// byte gives two characters, and b leaves room for the terminator.
std::string Sha1Hex(const std::vector<u8>& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr), 1);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

// Paths of every loaded shared object whose file name is `name`.
std::vector<std::string> LoadedPaths(const std::string& name) {
    std::vector<std::string> out;
    struct Ctx {
        const std::string* name;
        std::vector<std::string>* out;
    } ctx{&name, &out};
    // dl_iterate_phdr calls the captureless lambda, passed as a C function pointer, for each
    // loaded object with ctx as its last argument; returning 0 keeps it going through all of them.
    // Only the file name is compared, so copies in different folders are all listed.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* p) {
            auto* c = static_cast<Ctx*>(p);
            if (info->dlpi_name && fs::path(info->dlpi_name).filename() == *c->name)
                c->out->push_back(info->dlpi_name);
            return 0;
        },
        &ctx);
    return out;
}

class Binding : public ::testing::Test {
protected:
    // Each test starts right after a Dll_StartUp with no folder and a Dll_CleanUp. TearDown
    // unloads again and deletes every folder that Folder made.
    void SetUp() override {
        Dll_StartUp(nullptr);
        Dll_CleanUp();
    }
    void TearDown() override {
        Dll_CleanUp();
        for (const auto& d : dirs) fs::remove_all(d);
    }
    // A fresh folder holding the given files of build/bin, each under a name.
    std::string Folder(const std::vector<std::pair<std::string, std::string>>& files) {
        // mkdtemp replaces the six X characters in this writable array and returns it, and the
        // name is copied into dirs before tmpl goes away. The result ends in a slash so that file
        // names can be appended.
        char tmpl[] = "/tmp/nexortXXXXXX";
        const char* d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        dirs.push_back(d);
        for (const auto& [from, to] : files) fs::copy_file(bin + from, dirs.back() + "/" + to);
        return dirs.back() + "/";
    }
    // Used as bin plus a file name, so ProgramFolder's result ends in a separator, and parent_path
    // strips only that empty last part.
    std::string bin = plat::ProgramFolder();
    std::vector<std::string> dirs;
};

TEST(ModuleNames, MappingTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"hashmark.dll", "libhashmark.so"}, {"libvxssl-ext.dll", "libvxssl-ext.so"}, {"dezev.DLL", "libdezev.so"},
        {"UPRATE_DLL.dll", "libUPRATE_DLL.so"}, {"libfoo.so", "libfoo.so"},          {".dll", ".dll"}};
    // The cases show the rule: a .dll suffix in any case becomes .so, and lib is put in front
    // unless the name already starts with it. Names ending in .so and a bare .dll stay as they
    // are.
    for (const auto& [dll, so] : cases) EXPECT_EQ(plat::SharedObjectName(dll), so) << dll;
}

TEST(ModuleNames, RelativePathsAreNeverLoaded) {
    std::string err;
    // A file name without a folder is refused, and the reason is written to err.
    EXPECT_EQ(plat::LoadModule("libhashmark.so", &err), nullptr);
    EXPECT_FALSE(err.empty());
}

// Without Dll_StartUp the host program's folder (build/bin) is searched.
TEST_F(Binding, DigestOfAKnownBufferMatchesAnIndependentOne) {
    EXPECT_EQ(H264EncoderMD5(nullptr, 0), 44);  // not loaded yet
    TNexoMD5Buffer ctx{};
    ASSERT_EQ(H264MD5Create(&ctx), 0);
    ASSERT_NE(ctx.pszDigest, nullptr);
    // The creating call is the one that loads: exactly one libhashmark.so is mapped afterwards,
    // from the program's own folder.
    const auto paths = LoadedPaths("libhashmark.so");
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(fs::path(paths[0]).parent_path(), fs::path(bin).parent_path());

    std::vector<u8> frame(100000);
    // A fixed, varied pattern; the digest must equal OpenSSL's SHA-1 of the same bytes.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<u8>(i * 7 + (i >> 8));
    ctx.pbyData = frame.data();
    ASSERT_EQ(H264EncoderMD5(&ctx, static_cast<u32>(frame.size())), 0);
    EXPECT_EQ(std::strlen(ctx.pszDigest), HASHMARK_DIGEST_CHARS);
    EXPECT_EQ(std::string(ctx.pszDigest), Sha1Hex(frame));
    const std::vector<u8> abc = {'a', 'b', 'c'};
    ctx.pbyData = abc.data();
    ASSERT_EQ(H264EncoderMD5(&ctx, 3), 0);
    // A fixed literal checks the three-byte input without relying on Sha1Hex.
    EXPECT_STREQ(ctx.pszDigest, "a9993e364706816aba3e25717850c26c9cd0d89d");
    H264MD5Delete(&ctx);
    // Deleting clears pszDigest. After Dll_CleanUp the encoder answers 44 again, as it did before
    // loading.
    EXPECT_EQ(ctx.pszDigest, nullptr);
    Dll_CleanUp();
    EXPECT_EQ(H264EncoderMD5(&ctx, 3), 44);
    H264MD5Delete(&ctx);  // not loaded: nothing happens
}

TEST_F(Binding, AbsentLibrariesAnswer1024ThenNotLoaded) {
    // A library alone in its folder: none of the stand-ins beside it.
    const std::string lone = Folder({{"libnexort_probe.so", "libnexort_probe.so"}});
    // RTLD_LOCAL keeps the probe's symbols out of the global scope, so the dlsym results below are
    // the probe's own forwarders rather than those linked into this test.
    void* probe = dlopen((lone + "libnexort_probe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    auto startUp = reinterpret_cast<int (*)()>(dlsym(probe, "ProbeStartUp"));
    auto create = reinterpret_cast<int (*)(TNexoMD5Buffer*)>(dlsym(probe, "H264MD5Create"));
    auto encode = reinterpret_cast<int (*)(TNexoMD5Buffer*, u32)>(dlsym(probe, "H264EncoderMD5"));
    auto cipher = reinterpret_cast<void* (*)(tagMediaCipherCreateParam*)>(dlsym(probe, "MediaCipherCreate_DLL"));
    auto decrypt = reinterpret_cast<int (*)(void*, tagFrameData*, tagFrameData*, tagExtMediaInfo*, tagExtAuthInfo*)>(
        dlsym(probe, "MediaCipherDecProcess_DLL"));
    auto codecOpen = reinterpret_cast<int (*)(void*, void*, void*)>(dlsym(probe, "VideoUnitEncoderOpen"));
    auto codecRun = reinterpret_cast<int (*)(void*, void*, void*)>(dlsym(probe, "VideoUnitEncoderProcess"));
    auto mfxInit = reinterpret_cast<mfxStatus (*)(mfxIMPL, mfxVersion*, mfxSession*)>(dlsym(probe, "MFXInit"));
    auto mfxClose = reinterpret_cast<mfxStatus (*)(mfxSession)>(dlsym(probe, "MFXClose"));
    ASSERT_TRUE(startUp && create && encode && cipher && decrypt && codecOpen && codecRun && mfxInit && mfxClose);
    ASSERT_EQ(startUp(), 0);
    TNexoMD5Buffer ctx{};
    // Calls that load answer 1024 on both rounds, so a failed load is not remembered. Calls that
    // only use a loaded library answer 44, and codecRun with a null handle answers 37.
    for (int i = 0; i < 2; ++i) {  // tried again at every loading call
        EXPECT_EQ(create(&ctx), 1024);
        EXPECT_EQ(encode(&ctx, 0), 44);
        EXPECT_EQ(codecOpen(nullptr, nullptr, nullptr), 1024);
        int handle = 0;
        EXPECT_EQ(codecRun(&handle, nullptr, nullptr), 44);
        EXPECT_EQ(codecRun(nullptr, nullptr, nullptr), 37);
    }
    tagMediaCipherCreateParam cp{1, {}};
    EXPECT_EQ(cipher(&cp), nullptr);
    EXPECT_EQ(decrypt(&ctx, nullptr, nullptr, nullptr, nullptr), 44);
    mfxSession s = nullptr;
    EXPECT_EQ(static_cast<int>(mfxInit(MFX_IMPL_AUTO, nullptr, &s)), 1024);
    EXPECT_EQ(static_cast<int>(mfxClose(nullptr)), 44);
    // None of the failed loads fell back to the libhashmark.so in the program's folder.
    EXPECT_TRUE(LoadedPaths("libhashmark.so").empty());
    dlclose(probe);
}

// A library loaded from another folder binds the stand-ins of that folder.
TEST_F(Binding, LibraryInAnotherFolderFindsItsOwnFolder) {
    const std::string dir = Folder({{"libnexort_probe.so", "libnexort_probe.so"}, {"libhashmark.so", "libhashmark.so"}});
    void* probe = dlopen((dir + "libnexort_probe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    auto startUp = reinterpret_cast<int (*)()>(dlsym(probe, "ProbeStartUp"));
    auto create = reinterpret_cast<int (*)(TNexoMD5Buffer*)>(dlsym(probe, "H264MD5Create"));
    auto encode = reinterpret_cast<int (*)(TNexoMD5Buffer*, u32)>(dlsym(probe, "H264EncoderMD5"));
    auto remove = reinterpret_cast<void (*)(TNexoMD5Buffer*)>(dlsym(probe, "H264MD5Delete"));
    auto cleanUp = reinterpret_cast<int (*)()>(dlsym(probe, "Dll_CleanUp"));
    ASSERT_TRUE(startUp && create && encode && remove && cleanUp);
    ASSERT_EQ(startUp(), 0);
    TNexoMD5Buffer ctx{};
    ASSERT_EQ(create(&ctx), 0);  // loads and forwards in one step
    const auto paths = LoadedPaths("libhashmark.so");
    ASSERT_EQ(paths.size(), 1u);
    // The library was found in the probe's folder, not in the program's.
    EXPECT_EQ(fs::path(paths[0]).parent_path(), fs::path(dir).parent_path());
    const std::vector<u8> data(4096, 0x5A);
    ctx.pbyData = data.data();
    ASSERT_EQ(encode(&ctx, 4096), 0);
    EXPECT_EQ(std::string(ctx.pszDigest), Sha1Hex(data));
    remove(&ctx);
    EXPECT_EQ(cleanUp(), 0);
    // cleanUp unloads it, so no libhashmark.so is mapped any more.
    EXPECT_TRUE(LoadedPaths("libhashmark.so").empty());
    dlclose(probe);
}

// A library under the right name that lacks the entry point.
TEST_F(Binding, MissingEntryPointAnswers63) {
    // The two libraries are swapped, and the expectations below show that each name now holds a
    // library without the entries looked up under it.
    const std::string dir = Folder({{"libnexort_probe.so", "libnexort_probe.so"}, {"libvxssl-ext.so", "libhashmark.so"},
                                    {"libhashmark.so", "libvxssl-ext.so"}});
    void* probe = dlopen((dir + "libnexort_probe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    auto startUp = reinterpret_cast<int (*)()>(dlsym(probe, "ProbeStartUp"));
    auto create = reinterpret_cast<int (*)(TNexoMD5Buffer*)>(dlsym(probe, "H264MD5Create"));
    auto encode = reinterpret_cast<int (*)(TNexoMD5Buffer*, u32)>(dlsym(probe, "H264EncoderMD5"));
    auto cipher = reinterpret_cast<void* (*)(tagMediaCipherCreateParam*)>(dlsym(probe, "MediaCipherCreate_DLL"));
    auto destroy = reinterpret_cast<int (*)(void*)>(dlsym(probe, "MediaCipherDestory_DLL"));
    auto cleanUp = reinterpret_cast<int (*)()>(dlsym(probe, "Dll_CleanUp"));
    ASSERT_TRUE(startUp && create && encode && cipher && destroy && cleanUp);
    ASSERT_EQ(startUp(), 0);
    TNexoMD5Buffer ctx{};
    EXPECT_EQ(create(&ctx), 63);
    EXPECT_EQ(encode(&ctx, 0), 63);  // loaded now, entry still missing
    tagMediaCipherCreateParam cp{1, {}};
    // Cipher creation gives null rather than a code, while destroy answers 63.
    EXPECT_EQ(cipher(&cp), nullptr);
    int dummy = 0;
    EXPECT_EQ(destroy(&dummy), 63);
    cleanUp();
    dlclose(probe);
}

// The Media SDK forwarders with a library present that lacks their entry points.
TEST_F(Binding, MediaSdkForwardersAnswers) {
    const std::string dir =
        Folder({{"libnexort_probe.so", "libnexort_probe.so"}, {"libhashmark.so", "libhwmedia.so"}});
    void* probe = dlopen((dir + "libnexort_probe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(probe, nullptr) << dlerror();
    auto startUp = reinterpret_cast<int (*)()>(dlsym(probe, "ProbeStartUp"));
    auto init = reinterpret_cast<mfxStatus (*)(mfxIMPL, mfxVersion*, mfxSession*)>(dlsym(probe, "MFXInit"));
    auto close = reinterpret_cast<mfxStatus (*)(mfxSession)>(dlsym(probe, "MFXClose"));
    auto clone = reinterpret_cast<mfxStatus (*)(mfxSession, mfxSession*)>(dlsym(probe, "MFXCloneSession"));
    auto plugin = reinterpret_cast<MFXPlugin* (*)(mfxSession, mfxVideoParam*)>(dlsym(probe, "MFXLoad_LoadPlugin"));
    auto cleanUp = reinterpret_cast<int (*)()>(dlsym(probe, "Dll_CleanUp"));
    ASSERT_TRUE(startUp && init && close && clone && plugin && cleanUp);
    ASSERT_EQ(startUp(), 0);
    int fake = 0;
    const auto session = reinterpret_cast<mfxSession>(&fake);
    EXPECT_EQ(static_cast<int>(close(nullptr)), 44);  // not loaded yet
    mfxSession s = nullptr;
    EXPECT_EQ(static_cast<int>(init(MFX_IMPL_AUTO, nullptr, &s)), 63);  // loaded, no "MFXLoadInit"
    // Once the library is loaded, a null session answers 49, while a non-null one reaches the
    // missing entry and answers 63.
    EXPECT_EQ(static_cast<int>(close(nullptr)), 49);
    EXPECT_EQ(static_cast<int>(close(session)), 63);
    EXPECT_EQ(static_cast<int>(clone(nullptr, &s)), 63);  // no session test of its own
    // The plugin loader answers null both with and without a session.
    EXPECT_EQ(plugin(nullptr, nullptr), nullptr);
    EXPECT_EQ(plugin(session, nullptr), nullptr);
    cleanUp();
    // After cleanUp the forwarders answer 44, as they did before the first load.
    EXPECT_EQ(static_cast<int>(close(nullptr)), 44);
    dlclose(probe);
}

// The cipher stand-in decrypts what OpenSSL encrypted under the same key.
TEST_F(Binding, CipherRoundTrip) {
    tagMediaCipherCreateParam cp{1, {}};
    void* h = MediaCipherCreate_DLL(&cp);
    ASSERT_NE(h, nullptr);
    tagMediaCipherDecParam dp{0};
    EXPECT_EQ(MediaCipherDecSetParam_DLL(h, &dp), 0);

    tagExtVkekInfo vkek = rig::VkekOf("0123456789abcdef", "v1");
    std::vector<u8> plain(3000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<u8>(i);
    // Independent encryption with OpenSSL.
    std::vector<u8> frame = rig::VxsslEncrypt(vkek, plain);
    ASSERT_FALSE(frame.empty());

    std::vector<u8> out(frame.size() + 8192);
    tagFrameData in{1, frame.data(), static_cast<u32>(frame.size()), 1};
    tagFrameData res{0, out.data(), 0, 0};
    tagExtMediaInfo media{};
    tagExtAuthInfo auth{};
    // This first call comes before any key is set, so it must fail with the no-key code; the same
    // frame then decrypts after the update.
    EXPECT_EQ(MediaCipherDecProcess_DLL(h, &in, &res, &media, &auth), VXSSL_ERR_NO_KEY);
    ASSERT_EQ(MediaCipherDecUpdateVkek_DLL(h, &vkek), 0);
    ASSERT_EQ(MediaCipherDecProcess_DLL(h, &in, &res, &media, &auth), 0);
    ASSERT_EQ(res.dwDataLen, plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));

    // The flip sits 10 bytes past the nonce, and decryption must fail authentication.
    frame[VXSSL_NONCE_BYTES + 10] ^= 1;  // tampered: refused
    EXPECT_EQ(MediaCipherDecProcess_DLL(h, &in, &res, &media, &auth), VXSSL_ERR_AUTH);
    vkek.m_abyVkek[0] ^= 1;
    // Flipping the same byte again restores the frame, so the only change left is the key's first
    // byte.
    frame[VXSSL_NONCE_BYTES + 10] ^= 1;
    ASSERT_EQ(MediaCipherDecUpdateVkek_DLL(h, &vkek), 0);
    EXPECT_EQ(MediaCipherDecProcess_DLL(h, &in, &res, &media, &auth), VXSSL_ERR_AUTH);  // wrong key
    EXPECT_EQ(MediaCipherDestory_DLL(h), 0);

    // The cipher library outlives the clean-up of the others.
    Dll_CleanUp();
    void* again = MediaCipherCreate_DLL(&cp);
    ASSERT_NE(again, nullptr);
    // The exact path in the program's folder is searched for among all mapped copies of that name.
    const auto paths = LoadedPaths("libvxssl-ext.so");
    EXPECT_NE(std::find(paths.begin(), paths.end(), bin + "libvxssl-ext.so"), paths.end());
    EXPECT_EQ(MediaCipherDestory_DLL(again), 0);
}

// Each call runs while the array is initialised, in row order, before any comparison, and the
// label is printed with a failed row. A null handle answers 0 for some forwarders and 37 or 44 for
// others, so each forwarder has its own row.
TEST_F(Binding, ForwardersOfAbsentLibrariesTable) {
    int h = 0;
    char text[16] = {};
    struct Case {
        const char* name;
        int got, want;
    } cases[] = {
        {"AudEncProcess null", AudEncProcess(nullptr, nullptr, nullptr), 0},
        {"AudEncClose", AudEncClose(&h), 44},
        {"AudDecProcess", AudDecProcess(&h, nullptr, nullptr), 44},
        {"AudProcClose null", AudProcClose(nullptr), 0},
        {"ImageUnitProcess null", ImageUnitProcess(nullptr, nullptr, nullptr), 44},
        {"ImageUnitClose", ImageUnitClose(&h), 44},
        {"VideoUnitDecoderClose", VideoUnitDecoderClose(&h), 44},
        {"VideoUnitEncoderSetParam null", VideoUnitEncoderSetParam(nullptr, nullptr), 37},
        {"VideoUnitEncoderClose null", VideoUnitEncoderClose(nullptr), 0},
        {"VideoUnitEncoderAnalyzeErrorCode", VideoUnitEncoderAnalyzeErrorCode(&h, 5, sizeof text, text), 44},
        // The audio codec library is present in build/bin: the call reaches it, which refuses NULL records.
        {"AudEncOpen null records", AudEncOpen(nullptr, nullptr, 1), VXAC_ERR_PARAM},
        // The image library is present in build/bin: it loads, the NULL handle slot is refused.
        {"ImageUnitOpen null handle", ImageUnitOpen(nullptr, nullptr, nullptr, 0), 44},
        {"DXVA2_CreateDirect3DDeviceManager9", DXVA2_CreateDirect3DDeviceManager9(nullptr, nullptr), 1024},
        {"MFXClose null", static_cast<int>(MFXClose(nullptr)), 44},
        {"MFXCloneSession", static_cast<int>(MFXCloneSession(nullptr, nullptr)), 44},
        {"MFXVideoENCODE_Init", static_cast<int>(MFXVideoENCODE_Init(reinterpret_cast<mfxSession>(&h), nullptr)), 44},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    // Forwarders that return pointers answer null here.
    EXPECT_EQ(GetDirect3DCreate9Ex(), nullptr);
    EXPECT_EQ(MFXLoad_LoadPlugin(reinterpret_cast<mfxSession>(&h), nullptr), nullptr);
}

TEST_F(Binding, LoadFailureIsLogged) {
    // Output goes to stdout only, with level mask 3; without the file flag, no folder or file
    // count is needed.
    ASSERT_EQ(NexoConfigLog(NEXO_LOG_STDOUT, 3, nullptr, 0, 0), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DXVA2_CreateVideoService(nullptr, nullptr, nullptr), 1024);
    const std::string out = testing::internal::GetCapturedStdout();
    // Defaults are restored before checking, so later tests do not print.
    NexoUnConfigLog();
    EXPECT_NE(out.find("Nexoplay->DllManage[error] "), std::string::npos) << out;
    // The line carries the DllManage tag and the full path tried, which is the program folder plus
    // the .so name that the mapping gives.
    EXPECT_NE(out.find("<DXVA2_CreateVideoService> load " + bin + "libdxva2.so fail "), std::string::npos) << out;
}

TEST(BmpFile, HeaderAndPixels) {
    const std::string path = (fs::temp_directory_path() / "nexort_test.bmp").string();
    std::vector<u8> px(3 * 2 * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<u8>(i);
    // SaveBmpFile answers 36 for a null path, 13 when the file can't be opened, and 1 on success.
    EXPECT_EQ(SaveBmpFile(px.data(), nullptr, 0, 3, 2), 36);
    EXPECT_EQ(SaveBmpFile(px.data(), "/nonexistent-dir/x.bmp", 0, 3, 2), 13);
    ASSERT_EQ(SaveBmpFile(px.data(), path.c_str(), 0, 3, 2), 1);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<u8> got(200);
    got.resize(std::fread(got.data(), 1, got.size(), f));
    std::fclose(f);
    fs::remove(path);
    // The file is a 54-byte header, made of a 14-byte file header and a 40-byte info header,
    // followed by the 24 pixel bytes unchanged; 32-bit rows need no padding.
    ASSERT_EQ(got.size(), 54u + px.size());
    EXPECT_EQ(got[0], 'B');
    EXPECT_EQ(got[1], 'M');
    // Single bytes suffice because each little-endian field checked is below 256: file size 78 at
    // offset 2, pixel offset 54 at 10, info header size 40 at 14, width 3 at 18, height 2 at 22,
    // one plane at 26, 32 bits per pixel at 28 and image size 24 at 34.
    EXPECT_EQ(got[2], 54 + 24);
    EXPECT_EQ(got[10], 54);
    EXPECT_EQ(got[14], 40);
    EXPECT_EQ(got[18], 3);
    EXPECT_EQ(got[22], 2);
    EXPECT_EQ(got[26], 1);
    EXPECT_EQ(got[28], 32);
    EXPECT_EQ(got[34], 24);
    EXPECT_TRUE(std::equal(px.begin(), px.end(), got.begin() + 54));
}

}  // namespace
