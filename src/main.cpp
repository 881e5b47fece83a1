// lumacord: a full-screen terminal network monitor.
#include <cstdio>

int main() {
    std::puts("lumacord " LUMACORD_VERSION);
    return 0;
}
