// dovrelserve: serves a folder as the remote machine of dovrelfile.
#include "server/server.h"

int main(int argc, char** argv) { return ServerMain(argc, argv); }
