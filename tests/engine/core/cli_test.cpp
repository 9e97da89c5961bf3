// vantrim-engine as a program: exit status, messages, help, and its refusal to overwrite the input.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

namespace {

struct Outcome {
    int status;
    std::string out; // standard output and standard error together
};

Outcome RunCli(const std::string &arguments)
{
    Outcome o;
    o.status = testpdf::runCommand(std::string(VANTRIM_ENGINE_CLI) + " " + arguments + " 2>&1", &o.out);
    return o;
}

TEST(CliTest, ExitStatusIsTheResultAndErrorsArePlainWords)
{
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    int img = b.addImage(testpdf::imageSpec(200, 200, "/DeviceGray", 8, "", std::string(40000, '\x40')));
    b.addPage(testpdf::drawXObject("Im1", 20, 20), "<< /XObject << /Im1 " + testpdf::ref(img) + " >> >>");
    const std::string input = dir.file("in.pdf");
    ASSERT_TRUE(b.writeTo(input));
    const std::string original = testpdf::readFile(input);
    const std::string in = testpdf::shellQuote(input);
    const std::string out = testpdf::shellQuote(dir.file("out.pdf"));
    const std::string junk = dir.file("junk.pdf");
    ASSERT_TRUE(testpdf::writeFile(junk, "not a PDF"));

    struct Case {
        std::string arguments;
        int status;
        std::string says;
    } cases[] = {
        {"", 1, "no input file given"},
        {"-bogus " + in, 1, "unknown option -bogus"},
        {"-ColorImageResolution abc " + in, 1, "is a double"},
        {"-o " + in + " " + in, 1, "Error: the output file is the input file"},
        {"-GrayImageFlateLevel 2 -o " + out + " " + in, 1, "Error: invalid flatelevel value"},
        {"-o " + out + " " + testpdf::shellQuote(junk), 6, "Error: PDF can't be opened"},
        {"-help usage", 0, "-ColorImageResolution <float>"},
        {"-help GrayImageFilter", 0, "Specifies the compression filter to be used for grayscale images"},
        {"-v -screen -o " + out + " " + in, 0, "Scaling obj " + std::to_string(img)},
    };
    for (const Case &c : cases) {
        Outcome o = RunCli(c.arguments);
        EXPECT_EQ(o.status, c.status) << c.arguments << "\n" << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << c.arguments << "\n" << o.out;
    }
    EXPECT_EQ(testpdf::readFile(input), original);
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.pdf")));
}

} // namespace
