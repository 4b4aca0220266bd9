#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zep/zep.h"
#include "zorb/jsonreq.h"
#include "zorb/reqparse.h"

namespace {

struct FlexCase {
    const char* text;
    BOOL32 found;
    i32 value;
};

TEST(JsonReq, FlexibleIntegerForms) {
    const FlexCase cases[] = {
        {R"({"v":7})", TRUE, 7},
        {R"({"V":7.9})", TRUE, 7},            // key ignores case, number truncated
        {R"({"v":-7.9})", TRUE, -7},
        {R"({"v":"true"})", TRUE, 1},
        {R"({"v":"false"})", TRUE, 0},
        {R"({"v":"42abc"})", TRUE, 42},
        {R"({"v":"abc"})", TRUE, 0},
        {R"({"v":true})", TRUE, 1},
        {R"({"v":null})", TRUE, 0},
        {R"({"v":{"a":1}})", TRUE, 0},
        {R"({"v":[5,6]})", TRUE, 5},          // first element of an array
        {R"({"v":[]})", FALSE, -99},          // empty array counts as missing
        {R"({"w":1})", FALSE, -99},
        {R"({"v":1)", FALSE, -99},            // not JSON
        {R"({"v":"99999999999"})", TRUE, 2147483647},
    };
    for (const auto& c : cases) {
        i32 v = -99;
        EXPECT_EQ(AnalyzeKeyValue(c.text, "v", &v), c.found) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    i32 v = -99;
    EXPECT_FALSE(AnalyzeKeyValue(nullptr, "v", &v));
}

TEST(JsonReq, PlainIntegerStringAndKeyFrameForms) {
    i32 v = -99;
    EXPECT_TRUE(AnalyzeKeyValue(R"({"bitrate":"900"})", "bitrate", nullptr, &v));
    EXPECT_EQ(v, 0);  // a string is no plain integer
    EXPECT_TRUE(AnalyzeKeyValue(R"({"Rect":{"W":640}})", "rect", "w", &v));
    EXPECT_EQ(v, 640);
    EXPECT_TRUE(AnalyzeKeyValue(R"({"out":[{"h":360}]})", "out", "h", &v));
    EXPECT_EQ(v, 360);
    v = -99;
    EXPECT_FALSE(AnalyzeKeyValue(R"({"out":{"w":1}})", "out", "h", &v));
    EXPECT_EQ(v, -99);

    char buf[8] = "keep";
    EXPECT_FALSE(AnalyzeKeyValue(R"({"url":5})", "url", buf, sizeof buf));
    EXPECT_STREQ(buf, "keep");
    EXPECT_TRUE(AnalyzeKeyValue(R"({"url":"rtmp://long"})", "URL", buf, sizeof buf));
    EXPECT_STREQ(buf, "rtmp://");

    u16 w = 9;
    EXPECT_TRUE(AnalyzeKeyValue(R"({"keyframeinterval":65537})", "keyframeinterval", &w));
    EXPECT_EQ(w, 1);
}

TEST(JsonReq, JsonMergeAppendsInOrderAndIntoArrays) {
    std::string s = CCmdhelper::JsonMerge(R"({"a":1})", R"({"b":2,"c":"x"})");
    cJSON* p = cJSON_Parse(s.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->child->next->string, "b");
    EXPECT_STREQ(p->child->next->next->string, "c");
    cJSON_Delete(p);
    EXPECT_EQ(CCmdhelper::JsonMerge(R"({"a":1})", "not json"), R"({"a":1})");
    s = CCmdhelper::JsonMerge("broken", R"({"b":2})");
    p = cJSON_Parse(s.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(p, "b")->valueint, 2);
    cJSON_Delete(p);
    s = CCmdhelper::JsonMerge(R"({"k":{"list":[]}})", R"({"b":2})", "k", "list");
    p = cJSON_Parse(s.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(p, "k"), "list")), 1);
    cJSON_Delete(p);
}

TEST(JsonReq, RepliesEscapeTheRequestName) {
    THttpReqCtx ctx{};
    ReqCtxSetName(ctx, "a\"b\\c\n\x01");
    ctx.nSsno = -4;
    ctx.nError = 3009;
    const std::string r = BuildReply(ctx);
    cJSON* p = cJSON_Parse(r.c_str());
    ASSERT_NE(p, nullptr) << r;
    EXPECT_STREQ(cJSON_GetObjectItem(p, "resp")->valuestring, "a\"b\\c\n\x01");
    EXPECT_EQ(cJSON_GetObjectItem(p, "ssno")->valueint, -4);
    EXPECT_STREQ(cJSON_GetObjectItem(p, "errordec")->valuestring, "Cmd not find !!");
    cJSON_Delete(p);
    EXPECT_EQ(r.find('\n'), std::string::npos);  // the plain reply is one line
}

// Every error a request can be answered with has its text: zorb's own and
// those the push worker answers (its start, audio, OSD and probe results).
TEST(JsonReq, EveryAnsweredErrorHasItsText) {
    for (i32 e : {1, 2, 3000, 3001, 3002, 3003, 3004, 3005, 3006, 3007, 3008, 3009, 3010, 3011, 3012, 3013, 3014, 3015,
                  3016, 3017})
        EXPECT_STRNE(GetErrorDesc(e), "") << e;
    EXPECT_STREQ(GetErrorDesc(0), "");
    EXPECT_STREQ(GetErrorDesc(3014), "Audio or OSD control failed");
    EXPECT_STREQ(GetErrorDesc(3017), "Can not capture the desktop!!");
}

TEST(JsonReq, LongNamesAreCutAtACharacterBoundary) {
    THttpReqCtx ctx{};
    std::string name(49, 'a');
    name += "\xC3\xA9\xC3\xA9";  // two-byte characters across the 50-byte limit
    ReqCtxSetName(ctx, name.c_str());
    EXPECT_EQ(std::strlen(ctx.req), 49u);
    ReqCtxSetName(ctx, std::string(80, 'b').c_str());
    EXPECT_EQ(std::strlen(ctx.req), 50u);
}

TEST(JsonReq, ResolutionReplyReadsTheRecord) {
    THttpReqCtx ctx{};
    ReqCtxSetName(ctx, "getCapResolution");
    ctx.nSsno = -1;
    TMpCapResolution rec{};
    rec.m_atRes[0] = {640, 480};
    rec.m_atRes[1] = {1920, 1080};
    rec.m_dwCount = 2;
    const std::string r = BuildResolutionReply(ctx, rec);
    cJSON* p = cJSON_Parse(r.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(p, "sson")->valuedouble, 4294967295.0);
    EXPECT_EQ(cJSON_GetObjectItem(p, "count")->valueint, 2);
    cJSON* arr = cJSON_GetObjectItem(p, "param");
    ASSERT_EQ(cJSON_GetArraySize(arr), 2);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(arr, 1), "width")->valueint, 1920);
    cJSON_Delete(p);
}

TEST(RequestRoute, KindsEventsAndMessages) {
    struct Case {
        const char* text;
        TReqRoute::EKind kind;
        u16 event;
        i32 error;
    } cases[] = {
        {R"({"req":"startcaptopush","ssno":3,"url":"rtmp://h/l/a"})", TReqRoute::ROUTE_POST, MPEVT_START, 0},
        {R"({"req":"pushstate"})", TReqRoute::ROUTE_POST, MPEVT_PUSHSTATE, 0},
        {R"({"req":"keeplive","ssno":1})", TReqRoute::ROUTE_KEEPALIVE, 0, 0},
        {R"({"req":"nope"})", TReqRoute::ROUTE_REPLY, 0, ZORB_ERR_NOCMD},
        {R"({"ssno":5})", TReqRoute::ROUTE_REPLY, 0, ZORB_ERR_PARAM},
        {"not json", TReqRoute::ROUTE_REPLY, 0, ZORB_ERR_PARAM},
    };
    for (const Case& c : cases) {
        const TReqRoute r = RouteRequest(9, c.text);
        EXPECT_EQ(r.eKind, c.kind) << c.text;
        EXPECT_EQ(r.wEvent, c.event) << c.text;
        EXPECT_EQ(r.tCtx.nError, c.error) << c.text;
        EXPECT_EQ(r.tCtx.nHandle, 9);
        if (r.eKind != TReqRoute::ROUTE_POST) continue;
        EXPECT_EQ(r.dwIid, ZEP_IID(MP_ZORB_APP, CInstance::DAEMON));
        // The context, then the text.
        ASSERT_EQ(r.vMsg.size(), sizeof(THttpReqCtx) + std::strlen(c.text));
        EXPECT_EQ(std::string(r.vMsg.begin() + sizeof(THttpReqCtx), r.vMsg.end()), c.text);
    }
    // A text too long to ride along goes without it.
    const std::string big = R"({"req":"osdctrl","pad":")" + std::string(REQ_TEXT_MAX, 'x') + R"("})";
    EXPECT_EQ(RouteRequest(1, big.c_str()).vMsg.size(), sizeof(THttpReqCtx));
}

TEST(StartRequest, DefaultsDesktopAndUrl) {
    TMpStartParam p;
    TStartDisplay d;
    ASSERT_EQ(ParseStartRequest(R"({"url":"rtmp://h/l/a","isdesktop":1,"rect":{"w":5,"h":6},)"
                                R"("resolution":{"w":1920,"h":1080},"keyframeinterval":0})",
                                &p, &d),
              EStartUrl::Ok);
    EXPECT_STREQ(p.m_szUrl, "rtmp://h/l/a");
    EXPECT_EQ(p.m_nBitrate, 512);
    EXPECT_EQ(p.m_bAudio, 1);
    EXPECT_EQ(p.m_nHwEncode, 1);
    EXPECT_EQ(p.m_wKeyFrameInterval, 1);
    EXPECT_EQ(p.m_nRectW, 0);  // the desktop is captured whole
    EXPECT_EQ(d.nWidth, 1920);
    EXPECT_EQ(d.nHeight, 1080);
    EXPECT_EQ(ParseStartRequest(R"({"isdesktop":0,"bitrate":900})", &p, &d), EStartUrl::Missing);
    EXPECT_EQ(p.m_nBitrate, 900);
    EXPECT_EQ(p.m_szUrl[0], 0);
}

TEST(StartRequest, UrlsTheRecordCannotHoldAreRefused) {
    const std::string base = "rtmp://h/l/";
    struct {
        std::string url;  // as the JSON text holds it
        EStartUrl want;
    } cases[] = {
        {base + std::string(255 - base.size(), 'a'), EStartUrl::Ok},            // 255 bytes
        {base + std::string(256 - base.size(), 'a'), EStartUrl::Refused},       // 256 bytes
        {base + std::string(5000, 'a'), EStartUrl::Refused},                    // past the parse buffer
        {base + R"(a
b)", EStartUrl::Refused},
        {base + R"(a	b)", EStartUrl::Refused},
        {base + R"(ab)", EStartUrl::Refused},
        {base + R"(ab)", EStartUrl::Refused},
        {base + "a b~", EStartUrl::Ok},
    };
    for (const auto& c : cases) {
        TMpStartParam p;
        TStartDisplay d;
        const std::string text = R"({"bitrate":700,"url":")" + c.url + R"("})";
        EXPECT_EQ(ParseStartRequest(text.c_str(), &p, &d), c.want) << c.url;
        EXPECT_EQ(p.m_nBitrate, 700);
        if (c.want == EStartUrl::Ok) EXPECT_EQ(std::string(p.m_szUrl), c.url);
        else EXPECT_EQ(p.m_szUrl[0], 0) << c.url;
    }
}

}  // namespace
