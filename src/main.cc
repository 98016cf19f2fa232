#include "server.h"

int main() { return routelark::runMain(); }
