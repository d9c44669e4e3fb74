// Cron expressions of scheduled triggers: normalisation (names, the lone 7, blanks) and what the
// framework's cron parser then accepts or refuses.
#include "workflow/cron_expression.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowfen::workflow {
namespace {

struct CronCase {
  std::string written;
  std::string registered;
  bool accepted;
};

TEST(CronExpressionTest, NormalisationAndAcceptance) {
  const CronCase cases[] = {
      {"0 9 * * MON-FRI", "0 9 * * 1-5", true},
      {"0 0 1 jan,jul *", "0 0 1 1,7 *", true},
      {"*/15 * * * 7", "*/15 * * * 0", true},
      {"0 9 * * sun", "0 9 * * 0", true},
      {"0 0 * * 7/2", "0 0 * * 0/2", false},  // a step needs "*" or a range
      {"0 0 * * 5-7", "0 0 * * 5-7", false},  // 7 inside a range stays and is out of range
      {"0 0 * * 1,7", "0 0 * * 1,0", true},   // a lone 7 in a list is Sunday too
      {"0 12 * *", "0 12 * *", false},        // four fields
      {"0 12 * * * *", "0 12 * * * *", false},
      {"@daily", "@daily", true},
      {"@hourly", "@hourly", true},
      {"@annually", "@annually", true},
      {"@DAILY", "@DAILY", false},  // macros are lower case only
      {"  0\t 9  *   * \tmon  ", "0 9 * * 1", true},
      {"0 9 * DEC-feb *", "0 9 * 12-2 *", false},  // reversed range
      {"0 9 * dec * ", "0 9 * 12 *", true},
      {"0 9 * * mon/2", "0 9 * * 1/2", false},
      {"0 9 * * */2", "0 9 * * */2", true},
      {"60 * * * *", "60 * * * *", false},
      {"", "", false},
  };
  for (const CronCase& c : cases) {
    EXPECT_EQ(NormalizeWorkflowCronExpression(c.written), c.registered) << c.written;
    auto st = CheckWorkflowCronExpression(c.written);
    EXPECT_EQ(static_cast<bool>(st), c.accepted)
        << c.written << (st ? "" : " -> " + st.error().Text());
    if (!st) {
      EXPECT_FALSE(st.error().Text().starts_with("invalid cron expression")) << st.error().Text();
    }
  }
}

}  // namespace
}  // namespace tallowfen::workflow
