// The table of config.json fields against the service's record that is read and written by it.

#include "common/config_fields.hpp"

#include <gtest/gtest.h>

#include "agent/config.hpp"

namespace tsly {
namespace {

TEST(ConfigFields, TheRecordWritesEveryFieldInTableOrderWithItsDefault) {
  const Json written = BridgeConfig{}.to_json("");
  // The size is asserted first because the loop below advances the iterator once per table entry;
  // with fewer keys than fields it would run past the end.
  ASSERT_EQ(written.size(), CONFIG_FIELD_COUNT);
  auto it = written.begin();
  for (const ConfigField& field : CONFIG_FIELDS) {
    EXPECT_EQ(it.key(), field.key);
    EXPECT_TRUE(fits_kind(it.value(), field.kind)) << field.key;
    // Compared as text, since == on Json values holds 2 and 2.0 equal.
    EXPECT_EQ(json_answer_text(it.value()), json_answer_text(field.fallback())) << field.key;
    ++it;
  }
  EXPECT_THROW(config_field("listen_portt"), std::out_of_range);
}

// The JSON type decides, not the value: 2.0 is refused as a whole number though it has no
// fraction. An unsigned value still counts as whole up to INT64_MAX, and one more is refused
// because a signed 64-bit integer cannot hold it.
TEST(ConfigFields, KindsAcceptOnlyTheirJsonTypes) {
  struct Case {
    Json value;
    ConfigKind kind;
    bool fits;
  } cases[] = {
      {"x", ConfigKind::text, true},
      {1, ConfigKind::text, false},
      {nullptr, ConfigKind::text, false},
      {-5, ConfigKind::whole, true},
      {Json(std::uint64_t{INT64_MAX}), ConfigKind::whole, true},
      {Json(std::uint64_t{INT64_MAX} + 1), ConfigKind::whole, false},
      {2.0, ConfigKind::whole, false},
      {"1", ConfigKind::whole, false},
      {2.5, ConfigKind::number, true},
      {3, ConfigKind::number, true},
      {true, ConfigKind::number, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fits_kind(c.value, c.kind), c.fits) << c.value.dump() << " " << kind_name(c.kind);
  }
}

}  // namespace
}  // namespace tsly
