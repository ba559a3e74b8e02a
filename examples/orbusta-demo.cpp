// orbusta-demo: shows the library at work on built-in defaults.
#include <cstdio>

int main() {
    std::printf("orbusta-demo: nothing to show yet\n");
    return 0;
}
