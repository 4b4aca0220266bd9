// The last number of the version text: 4228 in the playing library, 4212 in
// the capture library's copy (VXVP_BUILD_NO given by its build).
#ifndef VXVP_BUILD_NO
#define VXVP_BUILD_NO 4228
#endif
extern const int g_nVxvpBuildNo;
const int g_nVxvpBuildNo = VXVP_BUILD_NO;
