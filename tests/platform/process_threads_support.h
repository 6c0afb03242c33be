#pragma once
// How many threads the test process has at this moment (the entries of /proc/self/task). A test
// takes the count before it starts something and waits until it is back there after the
// teardown, to see that every thread it started has ended.

#include <dirent.h>

#include <fstream>
#include <string>
#include <thread>

/// Threads of the process; those whose name is ignoredName are left out (Qt names the workers
/// of its global thread pool "Thread (pooled)"; it starts them on its own, for image work, and
/// keeps them for 30 s).
inline int processThreadCount(const char* ignoredName = nullptr)
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        if (ignoredName != nullptr) {
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == ignoredName)
                continue;
        }
        ++count;
    }
    closedir(dir);
    return count;
}

/// The count to compare with later, taken after a thread has been started and joined: a
/// sanitizer's runtime starts a helper thread of its own along with the process's first thread.
inline int baselineThreadCount(const char* ignoredName = nullptr)
{
    std::thread([] {}).join();
    return processThreadCount(ignoredName);
}
