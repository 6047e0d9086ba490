#pragma once
// Symbol visibility of the host framework stand-ins. The stand-in libraries
// are built with hidden visibility like the module; what they offer to
// hosts, modules and tests is marked with this macro.
#define PLATFORM_EXPORT __attribute__((visibility("default")))
