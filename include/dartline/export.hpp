// Symbol visibility of the public interface.
//
// The library is built with hidden visibility: only what carries DARTLINE_API is
// exported from libdartline.so / dartline.dll. Exception types carry it too, so a
// host can catch them across the library boundary.
#pragma once

#if defined(DARTLINE_STATIC)
#define DARTLINE_API
#elif defined(_WIN32)
#if defined(DARTLINE_BUILDING)
#define DARTLINE_API __declspec(dllexport)
#else
#define DARTLINE_API __declspec(dllimport)
#endif
#else
#define DARTLINE_API __attribute__((visibility("default")))
#endif
