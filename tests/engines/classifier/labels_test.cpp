/*
 * Checks the two label parsers on generated text and the choice of a known label list by input
 * kind and class count. Both parsers get the number of classes and refuse a text that does not fit
 * it, because a label is found by its position and one lost or extra line would shift the rest.
 */
#include <gtest/gtest.h>

#include "engines/classifier/labels.hpp"
#include "support/env_guard.hpp"

namespace {

using namespace qelt_core::engines::classifier;

std::string numbered_lines(int count, const char* end = "\n") {
    std::string out;
    for (int i = 0; i < count; ++i) out += "label " + std::to_string(i) + end;
    return out;
}

TEST(ClassifierLabels, ImagenetLines) {
    struct Case {
        std::string text;
        std::uint64_t classes;
        std::optional<std::size_t> count;
        const char* first;
    };
    // One mismatch is allowed: 1001 lines for 1000 classes lose the first, so class 0 is label 1.
    // Exactly 1000 lines for 1000 classes are refused.
    const Case cases[] = {
        {numbered_lines(1001), 1001, 1001, "label 0"},
        {numbered_lines(1001), 1000, 1000, "label 1"},
        {numbered_lines(1001, "\r\n"), 1001, 1001, "label 0"},
        {numbered_lines(1000) + "label 1000", 1001, 1001, "label 0"},  // no final line break
        {numbered_lines(1002), 1001, std::nullopt, nullptr},
        {numbered_lines(1000), 1000, std::nullopt, nullptr},
        {numbered_lines(1001) + "\n", 1001, std::nullopt, nullptr},  // an empty line counts
    };
    for (const Case& c : cases) {
        auto labels = parse_label_lines(c.text, c.classes);
        ASSERT_EQ(labels.has_value(), c.count.has_value());
        if (!labels) continue;
        EXPECT_EQ(labels->size(), *c.count);
        EXPECT_EQ(labels->front(), c.first);
        EXPECT_EQ(labels->back(), "label 1000");
    }
    // Lines are kept as they are, blanks included.
    auto padded = parse_label_lines(" a \n" + numbered_lines(1000), 1001);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->front(), " a ");
}

TEST(ClassifierLabels, YamnetClassMap) {
    std::string csv = "index,mid,display_name\r\n";
    for (int i = 0; i < 521; ++i) {
        // Row 1 has a comma inside quotes, row 2 has blanks around the name and blank lines after
        // it, and row 3 has no third column. Row 3 must still give an entry, an empty one, or the
        // name of row 4 would end up at index 3.
        if (i == 1) csv += "1,/m/09x0r,\"Speech, conversation\"\n";
        else if (i == 2) csv += "2,/m/05zppz,  Male speech  \n\n   \n";
        else if (i == 3) csv += "3,nocomma\n";
        else csv += std::to_string(i) + ",/m/x,Sound " + std::to_string(i) + "\n";
    }
    auto labels = parse_label_csv(csv, 521);
    ASSERT_TRUE(labels);
    ASSERT_EQ(labels->size(), 521u);
    EXPECT_EQ((*labels)[0], "Sound 0");
    EXPECT_EQ((*labels)[1], "Speech, conversation");
    EXPECT_EQ((*labels)[2], "Male speech");
    EXPECT_EQ((*labels)[3], "");
    EXPECT_FALSE(parse_label_csv(csv, 520));
    EXPECT_FALSE(parse_label_csv("index,mid,display_name\n", 1));
}

TEST(ClassifierLabels, KnownListsByKindAndClassCount) {
    qelt_test::EnvGuard env;
    // The image address is unset so that the built-in one is used, and the audio one is set to
    // show that it is passed on unchanged.
    env.unset(std::string(kImagenetLabelsUrlEnv)).set(std::string(kYamnetLabelsUrlEnv), "http://127.0.0.1:9/y.csv");
    env.set(std::string(kYamnetLabelsSha256Env), "abc");
    EXPECT_EQ(known_label_list(InputKind::Image, 1001)->file_name, "imagenet_labels.txt");
    EXPECT_EQ(known_label_list(InputKind::Image, 1000)->format, LabelFormat::Lines);
    EXPECT_TRUE(known_label_list(InputKind::Image, 1000)->url.starts_with("https://"));
    const auto yamnet = known_label_list(InputKind::Audio, 521);
    ASSERT_TRUE(yamnet);
    EXPECT_EQ(yamnet->file_name, "yamnet_class_map.csv");
    EXPECT_EQ(yamnet->url, "http://127.0.0.1:9/y.csv");
    EXPECT_EQ(yamnet->sha256, "abc");
    // Each of these two counts is known for the other kind, so kind and count must match together.
    EXPECT_FALSE(known_label_list(InputKind::Audio, 1001));
    EXPECT_FALSE(known_label_list(InputKind::Image, 521));
    EXPECT_FALSE(known_label_list(InputKind::Image, 10));
}

}  // namespace
