/*
 * Turns a failed socket call into readable text and ends the process with it. A net_error carries
 * two numbers: code is looked up in a fixed table first, and sys goes to strerror only when the
 * table has no row for it. The reporting function builds on that lookup, lets queued console
 * output out, prints to standard error and exits, so nothing after a call to it runs.
 */
#include "fail/socket_error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "platform/net.h"

// The size is fixed at 50 here and in the header: an extra row does not compile, while a missing
// one leaves a zeroed row whose null message reads as not found.
const socket_error_row socket_error_table[50] = {
    {10004, "WSAEINTR", "Interrupted system call"},
    {10009, "WSAEBADF", "Bad file number"},
    {10013, "WSAEACCES", "Permission denied"},
    {10014, "WSAEFAULT", "Bad address"},
    {10022, "WSAEINVAL", "Invalid argument (not bind)"},
    {10024, "WSAEMFILE", "Too many open files"},
    {10035, "WSAEWOULDBLOCK", "Operation would block"},
    {10036, "WSAEINPROGRESS", "Operation now in progress"},
    {10037, "WSAEALREADY", "Operation already in progress"},
    {10038, "WSAENOTSOCK", "Socket operation on non-socket"},
    {10039, "WSAEDESTADDRREQ", "Destination address required"},
    {10040, "WSAEMSGSIZE", "Message too long"},
    {10041, "WSAEPROTOTYPE", "Protocol wrong type for socket"},
    {10042, "WSAENOPROTOOPT", "Bad protocol option"},
    {10043, "WSAEPROTONOSUPPORT", "Protocol not supported"},
    {10044, "WSAESOCKTNOSUPPORT", "Socket type not supported"},
    {10045, "WSAEOPNOTSUPP", "Operation not supported on socket"},
    {10046, "WSAEPFNOSUPPORT", "Protocol family not supported"},
    {10047, "WSAEAFNOSUPPORT", "Address family not supported by protocol family"},
    {10048, "WSAEADDRINUSE", "Address already in use"},
    {10049, "WSAEADDRNOTAVAIL", "Can't assign requested address"},
    {10050, "WSAENETDOWN", "Network is down"},
    {10051, "WSAENETUNREACH", "Network is unreachable"},
    {10052, "WSAENETRESET", "Net dropped connection or reset"},
    {10053, "WSAECONNABORTED", "Software caused connection abort"},
    {10054, "WSAECONNRESET", "Connection reset by peer"},
    {10055, "WSAENOBUFS", "No buffer space available"},
    {10056, "WSAEISCONN", "Socket is already connected"},
    {10057, "WSAENOTCONN", "Socket is not connected"},
    {10058, "WSAESHUTDOWN", "Can't send after socket shutdown"},
    {10059, "WSAETOOMANYREFS", "Too many references, can't splice"},
    {10060, "WSAETIMEDOUT", "Connection timed out"},
    {10061, "WSAECONNREFUSED", "Connection refused"},
    {10062, "WSAELOOP", "Too many levels of symbolic links"},
    {10063, "WSAENAMETOOLONG", "File name too long"},
    {10064, "WSAEHOSTDOWN", "Host is down"},
    {10065, "WSAEHOSTUNREACH", "No Route to Host"},
    {10066, "WSAENOTEMPTY", "Directory not empty"},
    {10067, "WSAEPROCLIM", "Too many processes"},
    {10068, "WSAEUSERS", "Too many users"},
    {10069, "WSAEDQUOT", "Disc Quota Exceeded"},
    {10070, "WSAESTALE", "Stale NFS file handle"},
    {10071, "WSAEREMOTE", "Too many levels of remote in path"},
    {10091, "WSASYSNOTREADY", "Network SubSystem is unavailable"},
    {10092, "WSAVERNOTSUPPORTED", "WINSOCK DLL Version out of range"},
    {10093, "WSANOTINITIALISED", "Successful WSASTARTUP not yet performed"},
    {11001, "WSAHOST_NOT_FOUND", "Host not found"},
    {11002, "WSATRY_AGAIN", "Non-Authoritative Host not found"},
    {11003, "WSANO_RECOVERY", "Non-Recoverable errors: FORMERR, REFUSED, NOTIMP"},
    {11004, "WSANO_DATA", "Valid name, no data record of requested type"},
};

const char* socket_error_message(int code) {
    // A plain scan, so the rows need no order; with a duplicate code the first row would win.
    for (const socket_error_row& row : socket_error_table)
        if (row.code == code) return row.message;
    return nullptr;
}

// Code 10061 gives "Connection refused" whatever sys holds. The fallback text belongs to the
// run-time library, and a later strerror call may overwrite it, so use it soon and never free it.
const char* socket_error_reason(net_error error) {
    const char* message = socket_error_message(error.code);
    return message ? message : std::strerror(error.sys);
}

void report_socket_error(net_error error, const char* hint) {
    const char* reason = socket_error_reason(error);
    // Comes before the error text and the exit, since output still queued would otherwise be lost
    // when the process ends.
    console_drain();
    std::fprintf(stderr, "\nError: %s\n", reason);
    // Printed through %s, so a percent sign in the hint stays literal; no newline is added, so the
    // hint brings its own.
    if (hint) std::fprintf(stderr, "%s", hint);
    // Runs exit handlers and static destructors, but does not unwind the stack: destructors of the
    // callers' locals do not run.
    std::exit(1);
}
