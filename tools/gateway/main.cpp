// zintra_gateway takes no arguments; it runs until it is ended from outside.
#include "tools/gateway/gateway.h"

int main()
{
    gateway_run();
}
