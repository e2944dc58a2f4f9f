// A library without createPlugin.

extern "C" int zelTestNoEntry() {
    return 1;
}
