// Parses a connection-parameter text and prints the record or the error.
#include <cstdio>
int main(int argc, char** argv) { std::puts("not built yet"); return argc > 1 ? 0 : 2; }
