// Placeholder entry point until start-up lands.
#include <cstdio>

int main() {
    std::printf("Kestrova 0.2.5\n");
    return 0;
}
