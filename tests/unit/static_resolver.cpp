// For the unit tests linked statically (a target CPU's, which run in guests with no shared
// libraries): GoogleTest can stream its results to a host and port given by name, the one use
// of the resolver, which glibc's static library links with a warning that it needs the machine's
// own shared libraries at run time. The tests never stream their results, so the resolver is
// one that finds nothing, and the link holds no warning.
#include <netdb.h>

extern "C" int getaddrinfo(const char* /*node*/, const char* /*service*/, const addrinfo* /*hints*/,
                           addrinfo** result)
{
    *result = nullptr;
    return EAI_FAIL;
}

extern "C" void freeaddrinfo(addrinfo* /*list*/)
{
}
