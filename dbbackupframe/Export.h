#pragma once
// Marks the public interface of libdbbackupframe. The library is built with
// -fvisibility=hidden, so only what carries this macro is exported.
#define DBBACKUPFRAME_EXPORT __attribute__((visibility("default")))
