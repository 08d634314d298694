// The parent project's own library "relay", unrelated to depoti's.
int ParentRelayHops() {
    return 3;
}
