// Uses the parent's own "relay" and "kio": it must get those, not depoti's.
#include <cstdio>

int ParentRelayHops();
int ParentKioLevel();

int main() {
    std::printf("parent relay %d kio %d\n", ParentRelayHops(), ParentKioLevel());
    return ParentRelayHops() == 3 && ParentKioLevel() == 4 ? 0 : 1;
}
