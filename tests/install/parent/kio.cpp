// The parent project's own library "kio", unrelated to depoti's.
int ParentKioLevel() {
    return 4;
}
