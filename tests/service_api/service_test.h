// Shared set-up of the service client tests: a temporary data folder, no proxy and no base URL
// from the environment, a plain stand-in service and a client aimed at it.
#pragma once

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "service_api/api_client.h"
#include "support/service/stand_in_service.h"
#include "support/temp_dir.h"

namespace orvantix::api_client::test {

using testing::RecordedRequest;
using testing::Reply;
using testing::StandInService;

// The exact class of a thrown error, for tables.
inline std::string kind_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UpdateRequiredError&) {
        return "UpdateRequiredError";
    } catch (const DeviceLimitError&) {
        return "DeviceLimitError";
    } catch (const AuthError&) {
        return "AuthError";
    } catch (const ApiError&) {
        return "ApiError";
    } catch (const InvalidValueError&) {
        return "InvalidValueError";
    } catch (const TypeError&) {
        return "TypeError";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// "[[...[]...]]" nested `depth` levels: beyond every limit, it would overflow a recursive reader.
inline std::string nested_arrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

class NoProxyEnv {
  private:
    testing::ScopedEnv vars_[7] = {
        {"http_proxy", std::nullopt},   {"https_proxy", std::nullopt},
        {"HTTPS_PROXY", std::nullopt},  {"all_proxy", std::nullopt},
        {"ALL_PROXY", std::nullopt},    {"no_proxy", std::nullopt},
        {"API_BASE_URL", std::nullopt},
    };
};

class ServiceTest : public ::testing::Test {
  protected:
    std::filesystem::path token_file() const { return data_.path() / "session.token"; }

    // A client aimed at `base`, holding `token` (through its file) when given.
    std::unique_ptr<ApiClient> client_at(const std::string& base,
                                         const std::optional<std::string>& token = {}) {
        if (token) {
            write_file(token_file(), *token);
        }
        return std::make_unique<ApiClient>(base);
    }
    std::unique_ptr<ApiClient> client(const std::optional<std::string>& token = {}) {
        return client_at(service_.base_url(), token);
    }

    testing::TempDataDir data_;
    NoProxyEnv env_;
    StandInService service_;
};

}  // namespace orvantix::api_client::test
