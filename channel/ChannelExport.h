#pragma once
// Symbol visibility of the control channel library. It is built with hidden
// visibility; what it offers to hosts, the controller and tests is marked
// with this macro.
#define CHANNEL_EXPORT __attribute__((visibility("default")))
