#pragma once
// The media type numbers belong to the media records shared by every module;
// the network library hands them on to its own users.
#include "vxmedia/mediatype.h"
