/*
 * Feeds models, a root directory, context sizes, a capacity and ports to build_swap_config and
 * checks the result, either a SwapConfig or an error with exact wording. An accepted configuration
 * goes on to write_swap_config, whose JSON is compared byte for byte, because key order and
 * spacing are part of what is promised. Ports are given out in order of model id, while the JSON
 * lists models by alias, so several tests hand the models over in an order that differs from both.
 */
#include "engines/swap_config.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qelt_core::engines;

// Leaving out the engine gives a default LlmEngine, for which the command line says
// "--n-gpu-layers auto".
SwapModelInput input(std::string id, std::string alias, std::string file, qelt_core::desired::LlmEngine engine = {}) {
    return SwapModelInput{std::move(id), std::move(alias), std::move(file), engine};
}

// The models arrive as b then a. Id a gets the first port, 8200, and b gets 8201, whatever the
// arrival order. The context size is looked up by id, not by alias, so only "zeta" (id b) carries
// --ctx-size 8192.
TEST(SwapConfigTest, TwoModelsGoldenBytes) {
    qelt_core::desired::LlmEngine zero_layers;
    // An explicit zero must come out as "--n-gpu-layers 0" and not be taken for an unset value,
    // which would give "auto".
    zero_layers.n_gpu_layers = 0;
    auto config = build_swap_config({input("b", "zeta", "z.gguf"), input("a", "alpha", "a.gguf", zero_layers)},
                                    "/data/root", {{"b", 8192}}, 2, SwapPorts{});
    ASSERT_TRUE(config) << config.error().text();
    const std::string expected = R"({
  "healthCheckTimeout": 120,
  "logToStdout": "both",
  "models": {
    "alpha": {
      "cmd": "\"/data/root/engines/llm/llama/llama-server\" --model \"/data/root/models/a.gguf\" --port 8200 --n-gpu-layers 0 --alias \"alpha\" --log-prefix --log-timestamps",
      "proxy": "http://127.0.0.1:8200",
      "ttl": 300,
      "env": [
        "LD_LIBRARY_PATH=/data/root/engines/llm/llama"
      ]
    },
    "zeta": {
      "cmd": "\"/data/root/engines/llm/llama/llama-server\" --model \"/data/root/models/z.gguf\" --port 8201 --n-gpu-layers auto --ctx-size 8192 --alias \"zeta\" --log-prefix --log-timestamps",
      "proxy": "http://127.0.0.1:8201",
      "ttl": 300,
      "env": [
        "LD_LIBRARY_PATH=/data/root/engines/llm/llama"
      ]
    }
  },
  "matrix": {
    "vars": {
      "m0": "alpha",
      "m1": "zeta"
    },
    "sets": {
      "resident": "m0 & m1"
    }
  },
  "performance": {
    "disabled": true
  }
})";
    EXPECT_EQ(write_swap_config(*config), expected);
    EXPECT_EQ(write_swap_config(*config), write_swap_config(*config));
}

// The matrix appears from two models upwards and only if the capacity is at least the number of
// models. Three models with capacity 2 get none, three with capacity 3 do, and a single model gets
// none even with room for three.
TEST(SwapConfigTest, MatrixOnlyWhenTheCapacityCoversEveryModel) {
    struct Case {
        std::size_t models;
        std::uint8_t capacity;
        bool matrix;
    };
    const Case cases[] = {{1, 3, false}, {2, 2, true}, {3, 2, false}, {3, 3, true}, {2, 0, false}};
    for (const auto& c : cases) {
        std::vector<SwapModelInput> models;
        // Ids and aliases are numbered to stay distinct, since a repeated alias is refused. All
        // models may share the file "f".
        for (std::size_t i = 0; i < c.models; ++i) models.push_back(input("p" + std::to_string(i), "m" + std::to_string(i), "f"));
        auto config = build_swap_config(models, "/r", {}, c.capacity, SwapPorts{});
        ASSERT_TRUE(config);
        // The capacity is a std::uint8_t, which a stream would print as a character, hence the
        // conversion to int.
        EXPECT_EQ(config->matrix.has_value(), c.matrix) << c.models << " models, capacity " << int(c.capacity);
    }
    auto three = build_swap_config({input("1", "c", "f"), input("2", "b", "f"), input("3", "a", "f")}, "/r", {}, 3, {});
    // Variables are numbered from m0, and the resident set joins them all with " & ", meaning that
    // all three are loaded together.
    EXPECT_EQ(three->matrix->resident, "m0 & m1 & m2");
}

TEST(SwapConfigTest, EmptyAndSingleLayouts) {
    // An empty model map stays on one line as {}, and the matrix key is left out altogether rather
    // than written as null or empty.
    EXPECT_EQ(write_swap_config(SwapConfig{}),
              "{\n  \"healthCheckTimeout\": 120,\n  \"logToStdout\": \"both\",\n  \"models\": {},\n"
              "  \"performance\": {\n    \"disabled\": true\n  }\n}");
    auto one = build_swap_config({input("a", "a", "f")}, "/r", {}, 3, {});
    const std::string text = write_swap_config(*one);
    EXPECT_EQ(text.find("matrix"), std::string::npos);
    EXPECT_NE(text.find("\"performance\""), std::string::npos);
    // The text ends at the closing brace with no line feed after it.
    EXPECT_EQ(text.back(), '}');
}

// Each case must be refused as a whole. Paths and aliases end up inside double quotes on a command
// line, so a quote, dollar, backtick, backslash or line feed in them is an error and is not
// escaped.
TEST(SwapConfigTest, RefusedConfigurations) {
    struct Case {
        const char* name;
        std::vector<SwapModelInput> models;
        std::string root;
        SwapPorts ports;
        // Left empty where only the refusal matters and not its wording.
        std::string error;
    };
    // The ports are the first llama-server port, the llama-swap port and the serving port, in that
    // order. With {8099, 8150, 8100} model a takes 8099 and b would take 8100, which is the
    // serving port. Starting at 65535, b would need 65536.
    const Case cases[] = {
        {"duplicate alias", {input("a", "same", "f"), input("b", "same", "g")}, "/r", {}, "duplicate serving alias 'same'"},
        {"quote in a model name", {input("a", "a", "x\" --rpc-host 1")}, "/r", {},
         "model path \"/r/models/x\\\" --rpc-host 1\" holds a character the llama-swap command line cannot carry"},
        {"dollar in the root", {input("a", "a", "f")}, "/r$HOME", {},
         "llama-server path \"/r$HOME/engines/llm/llama/llama-server\" holds a character the llama-swap command line cannot carry"},
        {"backtick", {input("a", "a", "`id`")}, "/r", {}, ""},
        {"backslash", {input("a", "a", "a\\b")}, "/r", {}, ""},
        {"line feed", {input("a", "a", "a\nb")}, "/r", {}, ""},
        {"quote in an alias", {input("a", "x\" --host 0.0.0.0", "f")}, "/r", {},
         "serving alias \"x\\\" --host 0.0.0.0\" holds a character the llama-swap command line cannot carry"},
        {"dollar in an alias", {input("a", "$HOME", "f")}, "/r", {}, ""},
        {"port past 65535", {input("a", "a", "f"), input("b", "b", "f")}, "/r", {65535, 8150, 8100},
         "llama-server port 65536 for 'b' is beyond 65535"},
        {"port on the serving port", {input("a", "a", "f"), input("b", "b", "f")}, "/r", {8099, 8150, 8100},
         "llama-server port 8100 for 'b' is also the serving port"},
        {"port on the llama-swap port", {input("a", "a", "f")}, "/r", {8150, 8150, 8100},
         "llama-server port 8150 for 'a' is also the llama-swap port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = build_swap_config(c.models, c.root, {}, 3, c.ports);
        ASSERT_FALSE(config);
        if (!c.error.empty()) {
            EXPECT_EQ(config.error().text(), c.error);
        }
    }
}

// Sorted by id the models are a, ab, b, so they get 8200, 8201 and 8202. Both arrival order and
// alias order would give 8200 to "first", so this input tells id order apart from either.
TEST(SwapConfigTest, PortsFollowPipelineIdsNotArrival) {
    auto config = build_swap_config({input("b", "first", "f"), input("a", "second", "f"), input("ab", "third", "f")},
                                    "/r", {}, 0, SwapPorts{});
    EXPECT_EQ(config->models.at("second").proxy, "http://127.0.0.1:8200");
    EXPECT_EQ(config->models.at("third").proxy, "http://127.0.0.1:8201");
    EXPECT_EQ(config->models.at("first").proxy, "http://127.0.0.1:8202");
}

}  // namespace
