#include <gtest/gtest.h>

#include <vector>

#include "platform/translation/mode_pipeline.hpp"

namespace velmora::platform::translation {
namespace {

TEST(ModePipeline, splitsStagesAndFillsTheFrontEndOptions)
{
    const auto stages = parseModePipeline(
        "lt-proc -z '/usr/share/apertium/a b/eng-spa.automorf.bin' | apertium-tagger -z -g $2 '/p.prob' |"
        " lt-proc -z $1 \"/g \\\"q\\\".bin\" | /usr/bin/cg-proc -z a\\ b\n",
        "-n");
    ASSERT_TRUE(stages);
    const std::vector<PipelineStage> expected{
        {"lt-proc", {"-z", "/usr/share/apertium/a b/eng-spa.automorf.bin"}},
        {"apertium-tagger", {"-z", "-g", "/p.prob"}},
        {"lt-proc", {"-z", "-n", "/g \"q\".bin"}},
        {"/usr/bin/cg-proc", {"-z", "a b"}},
    };
    EXPECT_EQ(*stages, expected);
}

TEST(ModePipeline, refusesWhatOnlyAShellCouldRun)
{
    const char* refused[] = {
        "lt-proc x; rm -rf /tmp/x",
        "lt-proc x && id",
        "lt-proc x > /tmp/out",
        "lt-proc < /etc/passwd",
        "lt-proc $(id)",
        "lt-proc `id`",
        "lt-proc $HOME",
        "lt-proc \"$HOME\"",
        "lt-proc $3",
        "lt-proc a$1",
        "lt-proc *.bin",
        "LD_PRELOAD=/x.so lt-proc",
        "a | | b",
        "| a",
        "a |",
        "lt-proc 'open",
        "lt-proc\nid",
        "lt-proc x & id",
        "(lt-proc x)",
        "lt-proc # comment",
    };
    for (const auto* text : refused) {
        const auto stages = parseModePipeline(text, "-n");
        EXPECT_FALSE(stages) << text;
        if (!stages) {
            EXPECT_EQ(stages.error(), PipelineParseError::unsupportedSyntax) << text;
        }
    }
    EXPECT_EQ(parseModePipeline(" \n", "-n").error(), PipelineParseError::empty);
}

TEST(ModePipeline, resolvesProgramsOnlyInTheGivenDirectories)
{
    const std::vector<std::filesystem::path> directories{"/usr/bin", "/bin"};
    const auto sed = resolveProgram("sed", directories);
    ASSERT_FALSE(sed.empty());
    EXPECT_TRUE(sed.is_absolute());
    EXPECT_EQ(resolveProgram(sed.string(), directories), sed);
    EXPECT_TRUE(resolveProgram("sed", std::vector<std::filesystem::path>{"/nonexistent"}).empty());
    EXPECT_TRUE(resolveProgram("../bin/sed", directories).empty());
    EXPECT_TRUE(resolveProgram("velmora-no-such-program", directories).empty());
}

}  // namespace
}  // namespace velmora::platform::translation
