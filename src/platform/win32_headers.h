// The Windows headers as the platform layer's Windows sources include them: lean, without the min and
// max macros, sockets before <windows.h>, and without the A/W macros that would rename the platform
// layer's own CreateFile and GetEnvironmentVariable.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#undef CreateFile
#undef GetEnvironmentVariable
