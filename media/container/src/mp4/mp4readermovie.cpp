// Opening an MP4 movie: vendor header, moov, mvhd, the trak boxes and the
// maker's mark.
#include "mp4readermovie.h"

#include <cctype>
#include <cinttypes>
#include <cstring>
#include <limits>

#include "mp4layout.h"
#include "vxmfiledebug.h"
#include "zep/zeplog.h"

// Widens to 128 bits so value x 10,000,000 cannot overflow before the division; 90000 ticks at
// scale 90000 gives 10,000,000, one second in 100 ns units.
u64 Mp4To100ns(u64 qwValue, u32 dwScale) {
    const unsigned __int128 q = static_cast<unsigned __int128>(qwValue) * mp4::kTimeUnitsPerSecond / dwScale;
    return q > std::numeric_limits<u64>::max() ? std::numeric_limits<u64>::max() : static_cast<u64>(q);
}

// Tears down in dependency order: the tracks and the raw trak pointers into the tree go before the
// tree, and the tree goes before the file it reads through. Every header value is then zeroed, so
// a closed or failed movie reports nothing.
void CReaderMovie::Close() {
    m_tracks.clear();
    m_traks.clear();
    m_pMoov = nullptr;
    m_pRoot.reset();
    m_pFile.reset();
    m_dwTimeScale = 0;
    m_qwDuration = m_qwDuration100ns = m_qwFileLength = m_qwCreationTime = 0;
    m_dwCprtMark = 0;
}

u16 CReaderMovie::Open(const char* szPath) {
    // An open movie is left as it is and szPath is ignored; Close must come first to open another
    // file.
    if (m_pRoot) return MP4_READ_OK;
    const bool bDetail = VxmFileDebug().m_bDetail;
    m_pFile = std::make_unique<CReaderFile>();
    // Close drops the file object made above, so nothing stays open.
    if (const u16 wRet = m_pFile->Open(szPath)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]CReaderMovie::Open()error, wRet:%d\n", wRet);
        Close();
        return MP4_READ_ERR_OPEN;
    }
    m_qwFileLength = m_pFile->GetSize();

    // One byte longer than the header and zeroed, so the text stays terminated for the %s below
    // whatever the read brings.
    char szHead[mp4::kVendorHeaderSize + 1] = {};
    const u16 wRead = m_pFile->Read(0, mp4::kVendorHeaderSize, szHead);
    const bool bVendor = wRead == FILEIO_OK && std::memcmp(szHead, mp4::kVendorHeader, mp4::kVendorHeaderSize) == 0;
    // The bytes are the file's own: show them as printable text only.
    for (char& c : szHead)
        if (c && !std::isprint(static_cast<unsigned char>(c))) c = '.';
    ZepPrintf(TRUE, FALSE, "[mp4lib]read first %d bytes of mp4 file,wRet:%d,headerbuf=%s.\n",
              static_cast<int>(mp4::kVendorHeaderSize), wRead, szHead);

    // Only a matching vendor header moves the children's start past it; a failed read or other
    // bytes parse the file from byte 0.
    m_pRoot = std::make_unique<CReaderAtom>(m_pFile.get(), 0, m_qwFileLength, bVendor ? mp4::kVendorHeaderSize : 0, 0);
    // On failure Close frees the tree and the file, so a later Open starts over.
    if (const u16 wRet = ReadMovieHeader()) {
        Close();
        return wRet;
    }

    // dwTrak counts every trak box, valid or not, while m_tracks keeps only the valid ones: with
    // three traks and the second invalid, GetTrack(1) is the track built with id 2.
    const u32 dwCount = m_pMoov->GetChildCount();
    u32 dwTrak = 0;
    for (u32 i = 0; i < dwCount; ++i) {
        CReaderAtom* pChild = m_pMoov->GetChild(i);
        if (pChild->GetType() != Mp4BoxType("trak")) continue;
        if (bDetail) ZepPrintf(TRUE, FALSE, "[mp4lib] create new track trackid %d\n", static_cast<int>(dwTrak));
        m_traks.push_back(pChild);
        auto pTrack = std::make_unique<CReaderTrack>(pChild, *this, dwTrak, m_dwTimeScale);
        if (pTrack->IsValid())
            m_tracks.push_back(std::move(pTrack));
        else
            ZepPrintf(TRUE, FALSE, "[mp4lib] unvalid track id %d\n", static_cast<int>(dwTrak));
        ++dwTrak;
    }
    // Runs after the tracks; a missing or different mark leaves 0 and never fails Open.
    ReadCprtMark();
    return MP4_READ_OK;
}

u16 CReaderMovie::ReadMovieHeader() {
    m_pMoov = m_pRoot->FindChild(Mp4BoxType("moov"));
    if (!m_pMoov) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]CReaderMovie::Open() can not find moov atom\n");
        return MP4_READ_ERR_FORMAT;
    }
    CReaderAtom* pMvhd = m_pMoov->FindChild(Mp4BoxType("mvhd"));
    if (!pMvhd) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]CReaderMovie::Open() can not find mvhd atom\n");
        return MP4_READ_ERR_FORMAT;
    }
    CReaderAtomData data(*pMvhd);
    const u64 qwPayload = pMvhd->GetPayloadSize();
    // The version byte must be present before it is read below.
    if (!data.Get() || qwPayload < 1) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]CReaderMovie::Open() mvhd atom can not be read\n");
        return MP4_READ_ERR_FORMAT;
    }
    const u8* p = data.Get() + pMvhd->GetHeaderSize();
    // Version 1: 64-bit times; version 0: 32-bit, the duration widened with its sign.
    const bool bV1 = p[0] == 1;
    // Full-box layout is version and flags, creation and modification times, time scale, then
    // duration: version 1 needs 4+8+8+4+8 = 32 bytes, version 0 needs 4+4+4+4+4 = 20.
    if (qwPayload < (bV1 ? 32u : 20u)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]CReaderMovie::Open() mvhd atom too short: %" PRIu64 " bytes\n", qwPayload);
        return MP4_READ_ERR_FORMAT;
    }
    if (bV1) {
        m_qwCreationTime = Mp4Be64(p + 4);
        m_dwTimeScale = Mp4Be32(p + 20);
        m_qwDuration = Mp4Be64(p + 24);
    } else {
        m_qwCreationTime = Mp4Be32(p + 4);
        m_dwTimeScale = Mp4Be32(p + 12);
        // An all-ones 32-bit duration becomes the u64 maximum, which Mp4To100ns saturates for any
        // time scale below 10,000,000.
        m_qwDuration = static_cast<u64>(static_cast<std::int64_t>(static_cast<i32>(Mp4Be32(p + 16))));
    }
    // Mp4To100ns divides by the time scale, so 0 is refused here.
    if (m_dwTimeScale == 0) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]CReaderMovie::Open() mvhd time scale is 0\n");
        return MP4_READ_ERR_FORMAT;
    }
    m_qwDuration100ns = Mp4To100ns(m_qwDuration, m_dwTimeScale);
    return MP4_READ_OK;
}

void CReaderMovie::ReadCprtMark() {
    m_dwCprtMark = 0;
    CReaderAtom* pUdta = m_pMoov->FindChild(Mp4BoxType("udta"));
    CReaderAtom* pCprt = pUdta ? pUdta->FindChild(Mp4BoxType("cprt")) : nullptr;
    // The size check comes before any read, so the compare stays inside the cprt payload.
    if (!pCprt || pCprt->GetPayloadSize() < mp4::kCprtMarkOffset + mp4::kCprtMarkSize) return;
    CReaderAtomData data(*pCprt);
    if (data.Get() && std::memcmp(data.Get() + pCprt->GetHeaderSize() + mp4::kCprtMarkOffset, mp4::kCprtMark,
                                  mp4::kCprtMarkSize) == 0)
        m_dwCprtMark = 1;
}
