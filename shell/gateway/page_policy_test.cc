/*
 * Checks pagePolicy against a table of pages, each paired with the policy expected or with none
 * when the page must be refused. It also checks that headerPolicy appends the framing directive.
 * The cases cover the built page's real layout, case and quoting variants, comments of either
 * ending, and raw-text elements hiding markup. They also cover repeated attributes and the
 * refusals for zero, two, empty or encoded policies.
 */
#include "shell/gateway/page_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune {
namespace {

// What a browser takes from the page: the one policy meta element outside
// comments and outside the text of script-like elements, names and the
// http-equiv value in any case, the first of repeated attributes.
TEST(PagePolicy, TheOneMetaElementOutsideComments) {
  struct Case {
    const char* name;
    std::string html;
    // Holds the exact string pagePolicy must return; std::nullopt means any error is expected,
    // whatever its text.
    std::optional<std::string> policy;  // none: refused
  };
  // In "a bang that ends nothing", neither "--! >" nor "--!x" closes the comment, so the meta with
  // content b stays inside it until "-->" and only a is found. In "two, one of them in the body",
  // equal contents still count as two elements.
  const Case cases[] = {
      {"the built page's form",
       "<!doctype html>\n<html lang=\"zh-CN\">\n  <head>\n    <meta charset=\"UTF-8\" />\n    <meta\n"
       "      http-equiv=\"Content-Security-Policy\"\n      content=\"default-src 'self'; img-src 'self' data:\"\n"
       "    />\n  </head>\n</html>\n",
       "default-src 'self'; img-src 'self' data:"},
      {"any case, content first", R"(<META CONTENT="default-src 'self'" HTTP-EQUIV="content-security-POLICY">)",
       "default-src 'self'"},
      {"single quotes", R"(<meta http-equiv='Content-Security-Policy' content='a'>)", "a"},
      {"unquoted", R"(<meta http-equiv=Content-Security-Policy content=a>)", "a"},
      {"a commented one first",
       R"(<!-- <meta http-equiv="Content-Security-Policy" content="default-src *"> -->)"
       R"(<meta http-equiv="Content-Security-Policy" content="a">)",
       "a"},
      {"a commented one last",
       R"(<meta http-equiv="Content-Security-Policy" content="a">)"
       R"(<!--<meta http-equiv="Content-Security-Policy" content="b">-->)",
       "a"},
      {"an empty comment closes at once",
       R"(<!--><meta http-equiv="Content-Security-Policy" content="a"><!---><p>)", "a"},
      {"a comment ended the other way",
       R"(<!-- a --!><meta http-equiv="Content-Security-Policy" content="a">)", "a"},
      {"a comment ended the other way at once",
       R"(<!----!><meta http-equiv="Content-Security-Policy" content="a">)", "a"},
      {"a bang that ends nothing",
       R"(<!-- a --! > --!x <meta http-equiv="Content-Security-Policy" content="b"> --><p>)"
       R"(<meta http-equiv="Content-Security-Policy" content="a">)",
       "a"},
      {"one in a script's text",
       R"(<script>var s = '<meta http-equiv="Content-Security-Policy" content="b">';</script>)"
       R"(<meta http-equiv="Content-Security-Policy" content="a">)",
       "a"},
      {"one in the title's text",
       R"(<title><meta http-equiv="Content-Security-Policy" content="b"></title>)"
       R"(<meta http-equiv="Content-Security-Policy" content="a">)",
       "a"},
      {"the first of two contents", R"(<meta http-equiv="Content-Security-Policy" content="a" content="b">)", "a"},
      {"other meta elements beside it",
       R"(<meta name="Content-Security-Policy" content="b"><meta http-equiv="refresh" content="0">)"
       R"(<meta http-equiv="Content-Security-Policy" content="a">)",
       "a"},
      {"none", R"(<!doctype html><meta charset="utf-8"><title>x</title>)", std::nullopt},
      {"only in a comment", R"(<!-- <meta http-equiv="Content-Security-Policy" content="a"> -->)", std::nullopt},
      {"only in a comment left open", R"(<!-- <meta http-equiv="Content-Security-Policy" content="a">)",
       std::nullopt},
      {"only in a script", R"(<script>"<meta http-equiv='Content-Security-Policy' content='a'>"</script>)",
       std::nullopt},
      {"two",
       R"(<meta http-equiv="Content-Security-Policy" content="a">)"
       R"(<meta http-equiv="Content-Security-Policy" content="default-src *">)",
       std::nullopt},
      {"two, the second after a comment ended the other way",
       R"(<meta http-equiv="Content-Security-Policy" content="a">)"
       R"(<!-- a --!><meta http-equiv="Content-Security-Policy" content="default-src *">)",
       std::nullopt},
      {"two, the first between two comments of either ending",
       R"(<!-- x --!><meta http-equiv="Content-Security-Policy" content="b"><!-- y -->)"
       R"(<meta http-equiv="Content-Security-Policy" content="a">)",
       std::nullopt},
      {"two, one of them in the body",
       R"(<head><meta http-equiv="Content-Security-Policy" content="a"></head>)"
       R"(<body><meta http-equiv="content-security-policy" content="a"></body>)",
       std::nullopt},
      {"no content", R"(<meta http-equiv="Content-Security-Policy">)", std::nullopt},
      {"an empty content", R"(<meta http-equiv="Content-Security-Policy" content="  ">)", std::nullopt},
      {"a character reference", R"(<meta http-equiv="Content-Security-Policy" content="default-src &apos;self&apos;">)",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags each failure with the case name, since all cases share one test.
    SCOPED_TRACE(c.name);
    Result<std::string> got = pagePolicy(c.html);
    // ASSERT ends the test on a mismatch, before *got is read. The message shows the policy that
    // was wrongly accepted, or the error text of a wrongly refused page.
    ASSERT_EQ(got.has_value(), c.policy.has_value()) << (got ? *got : got.error().Text());
    if (got) {
      // Reached only for accepted pages, where c.policy holds a value because the two has_value
      // results matched.
      EXPECT_EQ(*got, *c.policy);
    }
  }
}

TEST(PagePolicy, TheHeaderAlsoRefusesFraming) {
  // The meta-element policy goes through unchanged, with only "; frame-ancestors 'none'" added.
  EXPECT_EQ(headerPolicy("default-src 'self'"), "default-src 'self'; frame-ancestors 'none'");
}

}  // namespace
}  // namespace kestrune
