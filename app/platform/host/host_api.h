// The Windows names the wizard uses, declared for the host build with the
// types and constant values they have on 32-bit Windows. Written from what
// our code needs; implemented on BSD sockets, threads and a headless dialog
// manager in this folder.
//
// Only names that no C or C++ library header declares are used here, so
// that a source may include this and the standard headers in any order.
// (The readiness wait is our own wait_readable, not select.)
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- basic types -----------------------------------------------------------
typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef unsigned int UINT;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef char CHAR;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef void* LPVOID;
typedef void* HANDLE;
typedef DWORD* LPDWORD;

#define TRUE 1
#define FALSE 0
#define CALLBACK
#define WINAPI

struct HWND__;
typedef HWND__* HWND;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct HRSRC__;
typedef HRSRC__* HRSRC;
typedef HANDLE HGLOBAL;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
struct POINT {
  LONG x;
  LONG y;
};
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
typedef MSG* LPMSG;

typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);

#define MAKEINTRESOURCEA(i) ((LPCSTR)(uintptr_t)(WORD)(i))
#define LOWORD(v) ((WORD)(((uintptr_t)(v)) & 0xffff))
#define HIWORD(v) ((WORD)((((uintptr_t)(v)) >> 16) & 0xffff))
#define MAKELONG(lo, hi) ((LONG)(((WORD)(lo)) | (((DWORD)(WORD)(hi)) << 16)))
#define MAKELPARAM(lo, hi) ((LPARAM)(DWORD)MAKELONG(lo, hi))
#define MAKEWPARAM(lo, hi) ((WPARAM)(DWORD)MAKELONG(lo, hi))
#define MAKEWORD(lo, hi) ((WORD)(((BYTE)(lo)) | (((WORD)(BYTE)(hi)) << 8)))

// ---- window messages and flags -------------------------------------------
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_CLOSE 0x0010
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_TIMER 0x0113
#define WM_USER 0x0400
#define WM_APP 0x8000

#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

#define BN_CLICKED 0
#define CBN_SELCHANGE 1

#define CB_ADDSTRING 0x0143
#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
#define CB_GETLBTEXT 0x0148
#define CB_SETCURSEL 0x014E
#define CB_ERR (-1)

#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)

#define MB_OK 0x00000000
#define MB_OKCANCEL 0x00000001
#define MB_YESNOCANCEL 0x00000003
#define MB_YESNO 0x00000004
#define MB_TYPEMASK 0x0000000F
#define MB_ICONQUESTION 0x00000020
#define MB_ICONWARNING 0x00000030
#define MB_DEFBUTTON2 0x00000100
#define MB_TASKMODAL 0x00002000

#define SW_SHOWNORMAL 1
#define SWP_NOSIZE 0x0001
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define PM_REMOVE 0x0001

// Window and control styles that the headless dialog manager acts on.
#define WS_TABSTOP 0x00010000
#define BS_DEFPUSHBUTTON 0x00000001
#define ES_UPPERCASE 0x0008
#define ES_PASSWORD 0x0020
#define ES_READONLY 0x0800

#define ICC_TAB_CLASSES 0x00000008
#define ICC_PROGRESS_CLASS 0x00000020
#define ICC_INTERNET_CLASSES 0x00000800
struct INITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
};

// ---- dialog and window services ------------------------------------------
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR template_name, HWND owner,
                        DLGPROC procedure, LPARAM init_param);
HWND CreateDialogParamA(HINSTANCE instance, LPCSTR template_name, HWND owner,
                        DLGPROC procedure, LPARAM init_param);
BOOL EndDialog(HWND dialog, INT_PTR result);
BOOL ShowWindow(HWND window, int show);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
BOOL SetWindowTextA(HWND window, LPCSTR text);
int GetWindowTextA(HWND window, LPSTR buffer, int count);
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int count);
HWND GetDlgItem(HWND dialog, int id);
HWND SetFocus(HWND window);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wparam,
                            LPARAM lparam);
LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
BOOL PeekMessageA(LPMSG msg, HWND window, UINT first, UINT last, UINT remove);
// Waits for a message of the calling thread's windows or the end of one of
// `handles`, which must be thread handles.
#define QS_ALLINPUT 0x04FF
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles,
                                BOOL wait_all, DWORD milliseconds,
                                DWORD wake_mask);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT milliseconds,
                  TIMERPROC callback);
BOOL KillTimer(HWND window, UINT_PTR id);
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
BOOL GetWindowRect(HWND window, RECT* rect);
int GetSystemMetrics(int index);
BOOL SetWindowPos(HWND window, HWND insert_after, int x, int y, int cx, int cy,
                  UINT flags);
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* classes);

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
DWORD SizeofResource(HMODULE module, HRSRC resource);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
HMODULE GetModuleHandleA(LPCSTR name);

// ---- process, threads, time ------------------------------------------------
#define STILL_ACTIVE 259
#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0
#define WAIT_TIMEOUT 258

[[noreturn]] void ExitProcess(UINT code);
void OutputDebugStringA(LPCSTR text);
HANDLE CreateThread(LPVOID security, size_t stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID argument, DWORD flags,
                    LPDWORD thread_id);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD code);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
BOOL CloseHandle(HANDLE object);
void Sleep(DWORD milliseconds);
DWORD timeGetTime(void);

// Atomic decrement of a shared count (a full barrier, as on Windows);
// returns the count after it.
inline LONG InterlockedDecrement(LONG volatile* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

// Zeroes memory through volatile stores, as Windows' own inline does, so
// that the compiler cannot drop the wipe of a buffer no one reads again.
inline LPVOID SecureZeroMemory(LPVOID destination, size_t length) {
  volatile unsigned char* at = (volatile unsigned char*)destination;
  while (length--) *at++ = 0;
  return destination;
}

// ---- files: the temporary folder, the local time, the support log ----------
#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define GENERIC_WRITE 0x40000000
#define FILE_SHARE_READ 0x00000001
#define CREATE_NEW 1
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_NO_MORE_FILES 18
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};

// The folder of TMP, else TEMP, else TMPDIR, else /tmp/, always ending in
// '/'. Returns its length, or the size it needs (NUL included) when
// `size` is too small, or 0.
DWORD GetTempPathA(DWORD size, LPSTR buffer);
void GetLocalTime(SYSTEMTIME* time);
DWORD GetLastError(void);
// Only what the support log needs: GENERIC_WRITE with CREATE_NEW (made
// exclusively, ERROR_FILE_EXISTS when the name is taken).
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPVOID security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
// Straight to the file (no buffer of ours): a line written is in the file
// even when the process is killed right after.
BOOL WriteFile(HANDLE file, const void* bytes, DWORD count, LPDWORD written,
               LPVOID overlapped);
BOOL DeleteFileA(LPCSTR path);
// `pattern` is a folder and a last part with '*' and '?', matched without
// regard to case as Windows does.
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* found);
BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA* found);
BOOL FindClose(HANDLE search);

// As on Windows, a critical section may be neither copied nor moved once
// initialised; here that does not compile.
struct CRITICAL_SECTION {
  constexpr CRITICAL_SECTION() : lock(nullptr) {}
  CRITICAL_SECTION(const CRITICAL_SECTION&) = delete;
  CRITICAL_SECTION& operator=(const CRITICAL_SECTION&) = delete;
  void* lock;  // the host's mutex, made by InitializeCriticalSection
};
void InitializeCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

// ---- Windows Sockets 1.1 ---------------------------------------------------
typedef UINT_PTR SOCKET;
// Winsock's u_long is 32 bits where glibc's BSD u_long (sys/types.h) is 64:
// take glibc's first, then put the Winsock widths in their place.
#include <sys/types.h>
#define u_long winsock_u_long
#define u_short winsock_u_short
#define u_char winsock_u_char
typedef uint32_t u_long;
typedef uint16_t u_short;
typedef unsigned char u_char;

#define INVALID_SOCKET ((SOCKET)(~0))
#define SOCKET_ERROR (-1)
#define AF_INET 2
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_IP 0
#define IP_ADD_MEMBERSHIP 5  // the Windows Sockets 1.1 numbering
#define SOL_SOCKET 0xffff
#define SO_RCVTIMEO 0x1006  // a DWORD of milliseconds
#define INADDR_NONE 0xffffffff
#define FIONBIO ((long)0x8004667E)
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define WSAEWOULDBLOCK 10035
#define WSAEMSGSIZE 10040
#define WSAEADDRINUSE 10048
#define WSAENETUNREACH 10051
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSAENOTSOCK 10038

struct in_addr {
  u_long s_addr;
};
struct sockaddr {
  u_short sa_family;
  char sa_data[14];
};
struct sockaddr_in {
  short sin_family;
  u_short sin_port;
  struct in_addr sin_addr;
  char sin_zero[8];
};
struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;
};
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};
typedef WSADATA* LPWSADATA;

int WSAStartup(WORD version, LPWSADATA data);
int WSAGetLastError(void);
SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const struct sockaddr* address, int length);
int connect(SOCKET s, const struct sockaddr* address, int length);
int send(SOCKET s, const char* bytes, int length, int flags);
int recv(SOCKET s, char* buffer, int length, int flags);
int sendto(SOCKET s, const char* bytes, int length, int flags,
           const struct sockaddr* to, int to_length);
int recvfrom(SOCKET s, char* buffer, int length, int flags,
             struct sockaddr* from, int* from_length);
int ioctlsocket(SOCKET s, long command, u_long* argument);
// Readiness posted to a window: FD_READ only.
#define FD_READ 0x01
int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events);
int setsockopt(SOCKET s, int level, int option, const char* value, int length);
int getsockname(SOCKET s, struct sockaddr* address, int* length);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
u_long htonl(u_long value);
u_short htons(u_short value);
u_long ntohl(u_long value);
u_short ntohs(u_short value);
unsigned long inet_addr(const char* text);
// The Winsock form (int length); glibc's size_t form is a different overload.
int gethostname(char* name, int length);
struct hostent* gethostbyname(const char* name);

// ---- IP Helper: the adapter table -------------------------------------------
typedef uint32_t ULONG;
#define ERROR_SUCCESS 0
#define ERROR_NOT_SUPPORTED 50
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_NO_DATA 232
#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MIB_IF_TYPE_OTHER 1
#define MIB_IF_TYPE_ETHERNET 6

// Dotted texts, as the table gives every address and mask.
struct IP_ADDRESS_STRING {
  char String[16];
};
typedef IP_ADDRESS_STRING IP_MASK_STRING;
struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
};
// One adapter of the table: the fields the wizard reads (and a few more).
struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  DWORD Index;
  UINT Type;
  IP_ADDR_STRING IpAddressList;  // "0.0.0.0" for an adapter without one
};
// The adapters other than loopback, each with its IPv4 addresses, written
// into the caller's buffer of *size bytes (one chain through Next). An
// adapter table that does not fit gives ERROR_BUFFER_OVERFLOW with the
// size it needs in *size; no adapters ERROR_NO_DATA.
DWORD GetAdaptersInfo(IP_ADAPTER_INFO* adapters, ULONG* size);
