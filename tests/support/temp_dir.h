// Test helpers: a scoped environment variable and a temporary data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvantix::testing {

// Sets (or unsets, with nullopt) one environment variable for the scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A temporary folder set as ORVANTIX_VPN_DATA_DIR for the scope.
class TempDataDir {
  public:
    TempDataDir() : env_("ORVANTIX_VPN_DATA_DIR", dir_.path().string()) {}
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace orvantix::testing
