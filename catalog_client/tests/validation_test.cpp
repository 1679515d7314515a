// Name and storage-location checks with their exact texts, and the storage options read from
// the environment for cloud locations.
#include "catalog_client/validation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace morvel::catalog_client {
namespace validation_test {

template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error().message;
}

TEST(CatalogValidation, identifiers_follow_the_ascii_pattern) {
  // input is a std::string so that the row with a zero byte keeps its three bytes. As a C string
  // it would end after "a", which is a valid name, and the row would test nothing.
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string allowed = " (allowed: [A-Za-z_][A-Za-z0-9_]*)";
  const std::vector<Case> cases = {
      {"users", "ok"},
      {"_", "ok"},
      {"A_1z", "ok"},
      {"", "identifier must not be empty"},
      {"1users", "invalid identifier: 1users" + allowed},
      {"a-b", "invalid identifier: a-b" + allowed},
      {"a.b", "invalid identifier: a.b" + allowed},
      {" a", "invalid identifier:  a" + allowed},
      {"caf\xc3\xa9", "invalid identifier: caf\xc3\xa9" + allowed},  // non-ASCII letter
      {"\xc3\xa9t\xc3\xa9", "invalid identifier: \xc3\xa9t\xc3\xa9" + allowed},
      {std::string("a\0b", 3), "invalid identifier: " + std::string("a\0b", 3) + allowed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(validate_identifier(c.input)), c.expected) << c.input;
}

TEST(CatalogValidation, storage_locations_check_only_the_untrimmed_scheme) {
  struct Case {
    std::string input;
    std::string expected;
  };
  auto refused = [](const std::string& scheme) {
    return "unsupported storage_location scheme: " + scheme +
           " (allowed: file://, s3://, gs://, az://, abfs://, or local paths)";
  };
  const std::vector<Case> cases = {
      {"/data/t.parquet", "ok"},
      {"rel/t.parquet", "ok"},
      {"C:\\data\\t.parquet", "ok"},
      {"S3://bucket/x", "ok"},
      {"FILE:///tmp/x", "ok"},
      {"gs://b", "ok"},
      {"az://c/x", "ok"},
      {"abfs://c@a/x", "ok"},
      {"s3://", "ok"},  // only the scheme is checked
      {"", "storage_location must not be empty"},
      {"   ", "storage_location must not be empty"},
      {"\t\n\xe3\x80\x80", "storage_location must not be empty"},  // U+3000 is white space
      {"gcs://b", refused("gcs")},
      {"GCS://b", refused("gcs")},
      {"abfss://c", refused("abfss")},
      {"://x", refused("")},
      {" s3://x", refused(" s3")},
      {"\xc3\x89X://x", refused("\xc3\x89x")},  // only ASCII letters are lowered
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_storage_location(c.input)), c.expected) << c.input;
  }
}

TEST(CatalogValidation, only_cloud_schemes_are_remote) {
  // The bool is true for a local location. Unknown and empty schemes count as local here, although
  // validate_storage_location refuses them, so the two functions answer different questions.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/tmp/x", true},    {"file:///tmp/x", true}, {"gcs://b", true}, {"://x", true},
      {"s3://b", false},   {"S3://b", false},       {"gs://b", false}, {"Az://c", false},
      {"ABFS://c", false}, {" s3://b", true},  // the leading space makes it an unknown scheme
  };
  for (const auto& [location, local] : cases) {
    EXPECT_EQ(is_local_location(location), local) << location;
  }
}

// Sets (or unsets, for nullopt) a variable for the guard's life, restoring the old value.
class EnvGuard {
 public:
  // The name pointer is kept without a copy, so it must outlive the guard; the string literals
  // used below do. The old value is copied, because setenv may invalidate what getenv returned.
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Guards end in reverse order of creation. Two guards on one variable therefore unwind
  // correctly: the later one puts back the value the earlier one had set, then the earlier one
  // restores the original.
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CatalogValidation, environment_gives_the_options_of_the_location_scheme) {
  // All six variables are pinned, so the results do not depend on the machine's environment. With
  // the first two unset, an s3 location yields just the region.
  EnvGuard key("AWS_ACCESS_KEY_ID", std::nullopt);
  EnvGuard secret("AWS_SECRET_ACCESS_KEY", std::nullopt);
  EnvGuard region("AWS_REGION", "eu-west-1");
  EnvGuard google("GOOGLE_APPLICATION_CREDENTIALS", "/keys/sa.json");
  EnvGuard account("AZURE_STORAGE_ACCOUNT", "acct");
  EnvGuard azkey("AZURE_STORAGE_KEY", "");
  // AZURE_STORAGE_KEY is set but empty, which is not the same as unset: the option must be present
  // with an empty value. Both az and abfs expect this map.
  const ResolvedStorageOptions azure = {{"account_name", "acct"}, {"account_key", ""}};
  struct Case {
    std::string location;
    ResolvedStorageOptions expected;
  };
  const std::vector<Case> cases = {
      {"s3://b/x", {{"aws_region", "eu-west-1"}}},
      {" S3://b/x \n", {{"aws_region", "eu-west-1"}}},  // trimmed and lowered first
      {"gs://b", {{"service_account_path", "/keys/sa.json"}}},
      {"az://c/x", azure},
      {"abfs://c@a/x", azure},
      {"/local/x", {}},
      {"file:///x", {}},
      {"gcs://b", {}},
      {"s3:/", {}},  // at most four bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credential_options_from_env(c.location), c.expected) << c.location;
  }

  // Read anew each call; a value that is not UTF-8 is skipped.
  EnvGuard bad_key("AWS_ACCESS_KEY_ID", "\xff\xfe");
  // Stacked on the guard that unset this variable, so the next call must pick up the change. The
  // access key set just before is not valid UTF-8 and must be missing from the result, without
  // stopping the two options after it.
  EnvGuard new_secret("AWS_SECRET_ACCESS_KEY", "S3CR3T");
  EXPECT_EQ(
      credential_options_from_env("s3://b"),
      (ResolvedStorageOptions{{"aws_secret_access_key", "S3CR3T"}, {"aws_region", "eu-west-1"}}));
}

}  // namespace validation_test
}  // namespace morvel::catalog_client
