// The daemon's jail, left out of the twin that valgrind runs: valgrind translates the code it runs
// into executable memory that it maps as it goes, which the jail refuses. The shipped binary and
// every other test build have the real jail (service/jail.cpp).
#include "service.h"

bool enter_jail()
{
    return false;
}
