// Protected values: round trip, and every way a read must fail with an empty buffer.
#include "platform/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/ini.h"
#include "tests/unit/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::test_root;

constexpr const char* kUrl = "mongodb://user:p%40ss@127.0.0.1:27017/?replicaSet=rs0#x;y";

class SecretTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(set_business_value("mongo", "default_mongodb_url", kUrl, std::strlen(kUrl)), 0);
  }

  // Reads section/key into a buffer pre-filled with junk; returns the result and the text.
  int get(const char* section, const char* key, size_t size, std::string* text) {
    std::string buffer(size, '#');
    int rc = get_business_value(section, key, 0, 1, buffer.data(), size);
    *text = std::string(buffer.c_str());
    if (rc != 0) {
      for (char c : buffer) EXPECT_EQ(c, '\0') << "failed read must clear the whole buffer";
    }
    return rc;
  }

  std::string stored_text(const char* section, const char* key) {
    ini_file* ini = ini_file_load(store_.c_str());
    EXPECT_NE(ini, nullptr);
    const char* v = ini != nullptr ? ini_file_get(ini, section, key) : nullptr;
    std::string text = v != nullptr ? v : "";
    ini_file_free(ini);
    return text;
  }

  void store_text(const char* section, const char* key, const std::string& text) {
    ini_file* ini = ini_file_load(store_.c_str());
    ASSERT_NE(ini, nullptr);
    ASSERT_EQ(ini_file_set(ini, section, key, text.c_str()), 0);
    ASSERT_EQ(ini_file_save(ini, store_.c_str(), 0), 0);
    ini_file_free(ini);
  }

  test_root root_;
  std::string key_file_ = root_.file("config/korvel.key");
  std::string store_ = root_.file("config/korvel_protected.ini");
};

TEST_F(SecretTest, SetThenGetRoundTrip) {
  std::string text;
  ASSERT_EQ(get("mongo", "default_mongodb_url", 129, &text), 0);
  EXPECT_EQ(text, kUrl);
  // Names are case-insensitive, like every INI name.
  ASSERT_EQ(get("MONGO", "Default_MongoDB_URL", 129, &text), 0);
  EXPECT_EQ(text, kUrl);

  struct stat st {};
  ASSERT_EQ(stat(key_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Nothing of the value is stored in clear.
  std::ifstream in(store_);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("127.0.0.1"), std::string::npos);

  // A second value under the same key file, and a replaced value.
  ASSERT_EQ(set_business_value("other", "name", "v1", 2), 0);
  ASSERT_EQ(set_business_value("other", "name", "value two", 9), 0);
  ASSERT_EQ(get("other", "name", 64, &text), 0);
  EXPECT_EQ(text, "value two");
  ASSERT_EQ(get("mongo", "default_mongodb_url", 129, &text), 0);
  EXPECT_EQ(text, kUrl);
}

TEST_F(SecretTest, ValueMustFitBeforeItsTerminator) {
  size_t n = std::strlen(kUrl);
  std::string text;
  EXPECT_EQ(get("mongo", "default_mongodb_url", n + 1, &text), 0);
  EXPECT_EQ(text, kUrl);
  EXPECT_LT(get("mongo", "default_mongodb_url", n, &text), 0);
  EXPECT_LT(get("mongo", "default_mongodb_url", 1, &text), 0);
}

TEST_F(SecretTest, MissingValueOrStoreFails) {
  std::string text;
  EXPECT_LT(get("mongo", "no_such_key", 64, &text), 0);
  EXPECT_LT(get("no_such_section", "default_mongodb_url", 64, &text), 0);
  fs::remove(store_);
  EXPECT_LT(get("mongo", "default_mongodb_url", 129, &text), 0);
}

TEST_F(SecretTest, UnsafeOrWrongKeyFileIsRefused) {
  const std::string good = root_.file("good.key");
  fs::copy_file(key_file_, good);
  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"group readable", [&] { chmod(key_file_.c_str(), 0640); }},
      {"others readable", [&] { chmod(key_file_.c_str(), 0604); }},
      {"group writable", [&] { chmod(key_file_.c_str(), 0620); }},
      {"short", [&] { fs::resize_file(key_file_, 31); }},
      {"long", [&] { fs::resize_file(key_file_, 33); }},
      {"a folder",
       [&] {
         fs::remove(key_file_);
         fs::create_directory(key_file_);
       }},
      {"a symbolic link",
       [&] {
         fs::remove(key_file_);
         fs::create_symlink(good, key_file_);
       }},
      {"missing", [&] { fs::remove(key_file_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(key_file_);
    fs::copy_file(good, key_file_);
    chmod(key_file_.c_str(), 0600);
    c.spoil();
    std::string text;
    EXPECT_LT(get("mongo", "default_mongodb_url", 129, &text), 0);
    EXPECT_EQ(text, "");
  }
  // set refuses an unsafe key file too, rather than writing under it.
  fs::remove_all(key_file_);
  fs::copy_file(good, key_file_);
  chmod(key_file_.c_str(), 0644);
  EXPECT_LT(set_business_value("mongo", "other", "x", 1), 0);
}

TEST_F(SecretTest, ValueSealedUnderAnotherKeyIsRefused) {
  fs::remove(key_file_);
  ASSERT_EQ(set_business_value("mongo", "unrelated", "x", 1), 0);  // makes a new key file
  std::string text;
  EXPECT_EQ(get("mongo", "default_mongodb_url", 129, &text), SECRET_VALUE_CORRUPT);
}

TEST_F(SecretTest, TamperedOrMovedValueIsRefused) {
  const std::string sealed = stored_text("mongo", "default_mongodb_url");
  ASSERT_GT(sealed.size(), 60u);
  auto flip = [](std::string s, size_t at) {
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"nonce changed", flip(sealed, 2)},
      {"ciphertext changed", flip(sealed, sealed.size() / 2)},
      {"tag changed", flip(sealed, sealed.size() - 4)},
      {"truncated", sealed.substr(0, sealed.size() - 8)},
      {"too short to hold a tag", sealed.substr(0, 20)},
      {"not base64", "***not base64***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_text("mongo", "default_mongodb_url", c.text);
    std::string text;
    EXPECT_LT(get("mongo", "default_mongodb_url", 129, &text), 0);
  }

  // The sealed text of one key does not open under another key name or section.
  store_text("mongo", "url_copy", sealed);
  store_text("mongo2", "default_mongodb_url", sealed);
  std::string text;
  EXPECT_EQ(get("mongo", "url_copy", 129, &text), SECRET_VALUE_CORRUPT);
  EXPECT_EQ(get("mongo2", "default_mongodb_url", 129, &text), SECRET_VALUE_CORRUPT);
}

TEST_F(SecretTest, ValueWithEmbeddedNulIsRefused) {
  EXPECT_EQ(set_business_value("mongo", "bad", "ab\0cd", 5), SECRET_BAD_ARGUMENT);
}

}  // namespace
