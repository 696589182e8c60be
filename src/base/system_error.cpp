/*
 * Builds the text and the Error for a failed system call from an errno value the caller passes in.
 * Both systemError overloads wrap the string of the matching systemCallError, which ends with the
 * reason from errnoText, and also store the number in the Error.
 */
#include "base/system_error.h"

#include <string.h>

#include <cctype>

namespace tavix::base {

std::string errnoText(int errnum)
{
    char buffer[128];
    // The GNU strerror_r returns the text, which may or may not be in `buffer`.
    std::string reason = ::strerror_r(errnum, buffer, sizeof buffer);
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char may hold.
    if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

std::string systemCallError(std::string_view op, std::string_view path, int errnum)
{
    std::string out(op);
    out += ' ';
    out += path;
    out += ": ";
    out += errnoText(errnum);
    return out;
}

std::string systemCallError(std::string_view what, int errnum)
{
    std::string out(what);
    out += ": ";
    out += errnoText(errnum);
    return out;
}

Error systemError(std::string_view op, std::string_view path, int errnum)
{
    return Error::system(systemCallError(op, path, errnum), errnum);
}

Error systemError(std::string_view what, int errnum)
{
    return Error::system(systemCallError(what, errnum), errnum);
}

}  // namespace tavix::base
