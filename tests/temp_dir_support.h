#pragma once
// A fresh folder under the system's temporary folder for tests on real files, removed with
// everything in it when the test is done.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "velmora_test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
        // On failure the name keeps its XXXXXX: a folder that is not there, so nothing is written.
        made_ = mkdtemp(pattern.data()) != nullptr;
        if (!made_)
            ADD_FAILURE() << "mkdtemp failed: " << errno;
        root_ = pattern;
    }
    ~TempDir()
    {
        if (made_) {
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool made() const { return made_; }
    const std::string& root() const { return root_; }
    std::string path(const std::string& name) const { return root_ + "/" + name; }
    /// Names of all entries, hidden ones included.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root_))
            names.push_back(entry.path().filename().string());
        return names;
    }
    bool isEmpty() const { return std::filesystem::is_empty(root_); }

private:
    std::string root_;
    bool made_ = false;
};
