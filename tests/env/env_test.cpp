/*
 * Tests how GetConfig builds a Config from a Getenv lookup, which config paths IsValidConfigPath
 * accepts, and how the feature configuration is taken inline or from a file within size and place
 * limits. Plain cases pass a map-backed lookup built by Vars, so nothing depends on the real
 * process environment. File cases use the EnvFiles fixture, which makes a per-test folder and
 * points ProgramData at it, so the files it writes fall under an allowed prefix.
 */
#include "env/env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace corvane::env {
namespace {

namespace fs = std::filesystem;

// What the platform gives when nothing is set.
#ifdef _WIN32
constexpr const char* kDefaultPipe = "\\\\.\\pipe\\corvane-agent";
// ValidConfigPrefixes falls back to these when ProgramFiles or ProgramData is unset, and
// ConfigPathRules expects them in this order, ProgramFiles first.
constexpr const char* kProgramFilesDefault = "C:\\Program Files";
constexpr const char* kProgramDataDefault = "C:\\ProgramData";
#else
constexpr const char* kDefaultPipe = "/run/corvane/corvane-agent.sock";
constexpr const char* kProgramFilesDefault = "/opt/corvane";
constexpr const char* kProgramDataDefault = "/etc/corvane";
#endif

// A private environment for one case.
Getenv Vars(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so each Getenv owns its own copy; a name missing from the
  // map gives an empty string, which these tests use as "unset".
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

class EnvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and the test name, so concurrent runs and different
    // cases do not share a folder.
    dir = fs::temp_directory_path() / ("env_test_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // ProgramData/Corvane exists before any case runs, because the accepted file cases write under
    // it.
    fs::create_directories(dir / "ProgramData" / "Corvane");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& relative, const std::string& content) {
    const fs::path p = dir / relative;
    fs::create_directories(p.parent_path());
    // The temporary ofstream closes at the end of the statement, so the file is complete before
    // its path is returned; binary mode keeps byte counts exact for the size-limit cases.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // ProgramData points at the fixture folder, which puts files under dir/ProgramData inside an
  // allowed prefix; a ProgramData entry in vars is overwritten.
  Getenv withProgramData(std::map<std::string, std::string> vars) {
    vars["ProgramData"] = (dir / "ProgramData").string();
    return Vars(std::move(vars));
  }
  fs::path dir;
};

TEST(Env, ReadsEveryVariable) {
  // Each variable gets a distinct value, so each field can be traced to its own source.
  const Config c = GetConfig(Vars({{"CORVANE_AGENT_UUID", "u"},
                                   {"CORVANE_APPLIANCE_URL", "https://appliance"},
                                   {"CORVANE_AGENT_KEY", "k"},
                                   {"CORVANE_PROXY_URL", "http://proxy:3128"},
                                   {"CORVANE_UPDATES_BASE_URL", "b"},
                                   {"CORVANE_DATA_DIR", "/data"},
                                   {"CORVANE_COMPONENTS_DIR", "/c"},
                                   {"CORVANE_ETC_DIR", "/e"},
                                   {"CORVANE_IPC_SOCKET", "/run/agent.sock"},
                                   {"CORVANE_DEBUG", "true"},
                                   {"CORVANE_FEATURE_CONFIG", "{}"}}));
  EXPECT_EQ(c.AgentUUID, "u");
  EXPECT_EQ(c.ApplianceURL, "https://appliance");
  EXPECT_EQ(c.AgentKey, "k");
  EXPECT_EQ(c.ProxyURL, "http://proxy:3128");
  EXPECT_EQ(c.UpdatesBase, "b");
  EXPECT_EQ(c.DataDir, "/data");
  EXPECT_EQ(c.ComponentsDir, "/c");
  EXPECT_EQ(c.EtcDir, "/e");
  EXPECT_EQ(c.IPCSocket, "/run/agent.sock");
  EXPECT_TRUE(c.DebugMode);
  EXPECT_EQ(c.FeatureConfig, "{}");
}

TEST(Env, DefaultsAndExactDebugWord) {
  // Only the exact lowercase word true turns debug on: TRUE here and 1 below both leave it false.
  const Config c = GetConfig(Vars({{"CORVANE_DEBUG", "TRUE"}}));
  EXPECT_FALSE(c.DebugMode);
  EXPECT_EQ(c.IPCSocket, DefaultIPCSocket());
  EXPECT_EQ(DefaultIPCSocket(), kDefaultPipe);
  EXPECT_TRUE(c.FeatureConfig.empty());
  EXPECT_FALSE(GetConfig(Vars({{"CORVANE_DEBUG", "1"}})).DebugMode);
}

TEST(Env, ConfigPathRules) {
  const Getenv vars = Vars({{"ProgramData", "/srv/ProgramData"}});
  const struct {
    std::string path;
    bool valid;
  } cases[] = {
      {"", false},
      {"/srv/ProgramData/Corvane/tunnels.json", true},
      {"/srv/ProgramData/Corvane/../secrets.json", false},
      {"/srv/ProgramData/Corvane/a..b.json", false},                // two dots anywhere are refused
      {"/srv/ProgramDataEvil/x.json", true},                        // a sibling that extends the prefix text passes
      {kProgramFilesDefault + std::string("/tunnels.json"), true},  // ProgramFiles unset: its default
      {"/srv/programdata/x.json", false},                           // byte for byte, case-sensitive
      {"relative/x.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidConfigPath(c.path, vars), c.valid) << c.path;
  // With an empty environment, both prefixes take their platform defaults.
  const auto defaults = ValidConfigPrefixes(Vars({}));
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0], kProgramFilesDefault);
  EXPECT_EQ(defaults[1], kProgramDataDefault);
}

TEST_F(EnvFiles, InlineConfigUpToOneMebibyteWins) {
  // The inline value is exactly kMaxFeatureConfigBytes long, and a valid file is also given; it
  // still wins, shown by the returned size matching the inline length and not the file's 15 bytes.
  const std::string exact(kMaxFeatureConfigBytes, 'x');
  const std::string file = write("ProgramData/Corvane/c.json", "{\"from\":\"file\"}");
  EXPECT_EQ(GetConfig(withProgramData({{"CORVANE_FEATURE_CONFIG", exact}, {"CORVANE_FEATURE_CONFIG_FILE", file}}))
                .FeatureConfig.size(),
            kMaxFeatureConfigBytes);
  // One byte more: ignored, and the file is not consulted either.
  EXPECT_EQ(GetConfig(withProgramData({{"CORVANE_FEATURE_CONFIG", exact + "x"}, {"CORVANE_FEATURE_CONFIG_FILE", file}}))
                .FeatureConfig,
            "");
}

TEST_F(EnvFiles, ConfigFileIsReadOnlyFromAllowedPlacesAndSizes) {
  const std::string good = write("ProgramData/Corvane/c.json", "{\"proxy_url\":\"\"}");
  EXPECT_EQ(GetConfig(withProgramData({{"CORVANE_FEATURE_CONFIG_FILE", good}})).FeatureConfig, "{\"proxy_url\":\"\"}");

  // A file outside every allowed prefix is ignored and FeatureConfig stays empty.
  const std::string outside = write("elsewhere/c.json", "{}");
  EXPECT_EQ(GetConfig(withProgramData({{"CORVANE_FEATURE_CONFIG_FILE", outside}})).FeatureConfig, "");

  const std::string empty = write("ProgramData/Corvane/empty.json", "");
  EXPECT_EQ(GetConfig(withProgramData({{"CORVANE_FEATURE_CONFIG_FILE", empty}})).FeatureConfig, "");

  const std::string big = write("ProgramData/Corvane/big.json", std::string(kMaxFeatureConfigBytes + 1, ' '));
  EXPECT_EQ(GetConfig(withProgramData({{"CORVANE_FEATURE_CONFIG_FILE", big}})).FeatureConfig, "");

  // At exactly the limit the file is accepted, so the bound is inclusive, while one byte more
  // above gives empty.
  const std::string exact = write("ProgramData/Corvane/exact.json", std::string(kMaxFeatureConfigBytes, ' '));
  EXPECT_EQ(GetConfig(withProgramData({{"CORVANE_FEATURE_CONFIG_FILE", exact}})).FeatureConfig.size(),
            kMaxFeatureConfigBytes);

  // The path passes the prefix check but the file does not exist; the result is an empty value,
  // not a failure of GetConfig.
  const std::string missing = (dir / "ProgramData" / "Corvane" / "missing.json").string();
  EXPECT_EQ(GetConfig(withProgramData({{"CORVANE_FEATURE_CONFIG_FILE", missing}})).FeatureConfig, "");
}

}  // namespace
}  // namespace corvane::env
