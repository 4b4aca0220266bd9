#pragma once
// The control events and records zorb's push application shares with qepush.
#include "mpproto.h"
