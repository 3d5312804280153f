/*
 * Checks the filters between raw model lists and what the command line shows. Control's listing is
 * cut down to the types on offer and turned into catalogue rows, and the device's status views are
 * reduced to the names of installed models. The inputs are plain values in memory, and their order
 * is kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_views.hpp"

namespace {

using qelt_core::control::AvailableModel;
using qelt_core::control::CatalogRow;
using qelt_core::status::ModelView;

AvailableModel model(std::string id, std::string type) {
    return AvailableModel{id, "Name " + id, std::move(type), 42, id + ".bin"};
}

std::vector<std::string> ids(const std::vector<AvailableModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.model_id);
    return out;
}

TEST(ModelViews, OnlyLanguageModelsAndTranscribersAreOffered) {
    // Entries e to h are near misses: a capital letter, a trailing space, a missing `s` and an
    // empty type. They show that the type is compared exactly, with no trimming or case folding.
    const std::vector<AvailableModel> listing = {
        model("a", "language_models"), model("b", "image_classification"), model("c", "audio_transcription"),
        model("d", "audio_classification"), model("e", "Language_models"), model("f", "language_models "),
        model("g", "language_model"), model("h", ""),
    };
    EXPECT_EQ(ids(quorvane::offered_models(listing)), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(quorvane::catalog_rows(listing),
              (std::vector<CatalogRow>{{"a", "Name a", 42, "a.bin"}, {"c", "Name c", 42, "c.bin"}}));
    EXPECT_TRUE(quorvane::offered_models({model("x", "image_classification")}).empty());
    EXPECT_TRUE(quorvane::catalog_rows({}).empty());
}

TEST(ModelViews, InstalledNamesComeFromInstalledViewsInOrder) {
    auto view = [](std::string name, bool installed, bool serving) {
        ModelView v;
        v.pipeline_id = "pl-" + name;
        v.model_name = name;
        v.alias = "alias-" + name;
        v.installed = installed;
        v.serving = serving;
        return v;
    };
    EXPECT_EQ(quorvane::installed_model_names({view("A", true, false), view("B", false, false), view("C", true, true)}),
              (std::vector<std::string>{"A", "C"}));
    // Two installed views with the same name give two entries; duplicates are not merged.
    EXPECT_EQ(quorvane::installed_model_names({view("A", true, false), view("A", true, false)}),
              (std::vector<std::string>{"A", "A"}));
    EXPECT_TRUE(quorvane::installed_model_names({}).empty());
}

}  // namespace
