// Stands in for KavoAudioEngine in the updater's tests: holds the engine's lock file as the engine
// does, until SIGTERM ends it (with --ignore-term only SIGKILL does).
#include "common/FolderRoots.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--ignore-term") == 0) std::signal(SIGTERM, SIG_IGN);
    const auto path = kavo::roots::namedObjectPath("KavoAudioEngine.lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 2;
    for (;;) ::pause();
}
