// The dump operators: line layouts in the trace, the path dump's line on
// standard output, the work done for an inactive trace, and every reference
// obtained from a host object given back exactly once.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DumpObjects.h"
#include "KelMatDumpWrapper.h"
#include "KelMatTrace.h"
#include "StdoutCapture.h"
#include "TraceEnvironment.h"

namespace {

using namespace KelMatTraceConst;
using kelmat_test::AllReleased;
using kelmat_test::FakeObject;
using kelmat_test::FakeObjectInContext;
using kelmat_test::FakeSelection;
using kelmat_test::StdoutCapture;

using Base = KelMatDumpWrapper<KelBaseUnknown>;
using Alias = KelMatDumpWrapper<KelIAlias>;
using InContext = KelMatDumpWrapper<KelOmbObjectInContext>;
using Path = KelMatDumpWrapper<KelPathElement>;

// The first header after Log("Parts.cpp", 12), and every later full header.
const std::string kFirst = "[TIME][INFO][MAT_VISU][Parts.cpp:12] : ";
// The file and line given to Log() appear in the first header alone; lines begun later in the same
// statement carry this shorter one.
const std::string kNext = "[TIME][INFO][MAT_VISU] : ";

// Traces go to standard output, which each test reads back whole: trace lines
// and the path dump's own line, in the order they were written.
class Dump : public ::testing::Test {
 protected:
  kelmat_test::ScopedTracing tracing{"1"};

  // Everything `write` puts on standard output through a MAT_VISU trace.
  static std::string Run(const std::function<void(KelMatTrace&)>& write) {
    // The capture starts before the trace is built and finishes after it is destroyed, so it also
    // catches what the trace writes while closing. Finishing inside the block would lose the final
    // line feed of a case such as "Alias=NO_NAME|".
    StdoutCapture capture;
    {
      KelMatTrace trace(MAT_VISU, INFO);
      write(trace);
    }  // the trace ends a line left open
    return capture.Finish();
  }

  // The first argument is the name expected after "Alias=", the second the type expected in
  // parentheses. The reference and query counts add up over all dumps of one test, because the
  // objects live as long as the fixture.
  FakeObject car{"Car", "Product"};
  FakeObject body{"Body.1", "Instance"};
  FakeObject door{"Door", "Part"};
  FakeObject doorRep{"DoorRep", "Representation"};
  FakeObject anonymous{nullptr, "Part"};  // no alias interface

  // Tests that loop over cases also call this after each case, so that an unbalanced reference
  // shows up at the case that caused it and not just in TearDown(). It covers the five fixture
  // objects; a FakeSelection's walked path has counts of its own and is checked by the tests that
  // use one.
  void ExpectAllReleased() {
    for (FakeObject* o : {&car, &body, &door, &doorRep, &anonymous}) {
      EXPECT_TRUE(AllReleased(o->refs)) << o->GetTypeName();
    }
  }
  void TearDown() override { ExpectAllReleased(); }
};

TEST_F(Dump, PathWithOneChildGivesFourTraceLinesAndItsSizeOnStandardOutput) {
  FakeSelection selection({&door});
  const std::string out =
      Run([&](KelMatTrace& t) { t.Log("Parts.cpp", 12) << Path(&selection.path); });
  // Four headers for five lines: "Path Size 1 " has none because it goes to standard output
  // without passing through the trace. Its place after the title also fixes the order in which the
  // two kinds of output are written.
  EXPECT_EQ(out, kFirst + "Dump KelPathElement : \n" + "Path Size 1 \n" + kNext + "- Obj : \n" +
                     kNext + "Alias=Door\n" + kNext + " (Part)\n");
  EXPECT_EQ(door.implementationFlags, 0);
  // The walk takes place on the copy that the caller's path hands out, so the one reference is
  // counted on `walked`, while `path` itself must show no steps.
  EXPECT_EQ(selection.walked.refs.obtained, 1);
  EXPECT_TRUE(AllReleased(selection.walked.refs));
  EXPECT_EQ(selection.path.steps, 0) << "the caller's path is not walked";
}

// Inside the block the four-space indent replaces the later headers, and object, alias and type
// share one line. The size line is neither indented nor given a header. "after" starts a line of
// its own, so the path dump ends its last line even here.
TEST_F(Dump, PathInsideTheCallersBlockPutsEachChildOnOneIndentedLine) {
  FakeSelection selection({&car, &door});
  const std::string out = Run([&](KelMatTrace& t) {
    t.Log("Parts.cpp", 12);
    t.BeginMultiLine();
    t << Path(&selection.path);
    t << "after";
    t.EndMultiLine();
  });
  EXPECT_EQ(out, kFirst + "Dump KelPathElement : \n" + "Path Size 2 \n" +
                     "    - Obj : Alias=Car (Product)\n" + "    - Obj : Alias=Door (Part)\n" +
                     "    after\n");
  EXPECT_TRUE(AllReleased(selection.walked.refs));
}

TEST_F(Dump, PathEndsAndSizes) {
  struct Case {
    const char* what;
    std::vector<KelBaseUnknown*> elements;
    // When left empty, the size line shows the number of elements, null ones included. When set,
    // this value is shown instead and also limits the walk: with 1 for {nullptr, &door}, the null
    // child takes the single step and door is never dumped.
    std::optional<int> reportedSize;
    bool wrapNull;
    bool noCopy;
    std::string out;
    // Children asked for during the walk. Three elements give exactly 3, so nothing is asked for
    // past the last one.
    int steps;
  };
  // The title line comes out in every case, even for a null pointer, which gets no "NULL" mark as
  // a base object does. An empty path gets its own message in place of the size line, while a
  // reported size of 0 on a path that has an element still gives "Path Size 0 ".
  const std::string head = kFirst + "Dump KelPathElement : \n";
  const Case cases[] = {
      {"null pointer", {&door}, {}, true, false, head, 0},
      {"no path element to walk", {&door}, {}, false, true, head, 0},
      {"empty path", {}, {}, false, false, head + "- The path is empty\n", 0},
      {"size 0", {&door}, 0, false, false, head + "Path Size 0 \n", 0},
      {"negative size", {&door}, -2, false, false, head + "Path Size -2 \n", 0},
      {"null child uses up a turn", {nullptr, &door}, 1, false, false, head + "Path Size 1 \n", 1},
      {"null children skipped",
       {&car, nullptr, &door},
       {},
       false,
       false,
       head + "Path Size 3 \n" + kNext + "- Obj : \n" + kNext + "Alias=Car\n" + kNext +
           " (Product)\n" + kNext + "- Obj : \n" + kNext + "Alias=Door\n" + kNext + " (Part)\n",
       3},
      {"child without alias",
       {&anonymous},
       {},
       false,
       false,
       head + "Path Size 1 \n" + kNext + "- Obj : \n" + kNext + "Alias=NO_NAME\n" + kNext +
           " (Part)\n",
       1},
  };
  for (const Case& c : cases) {
    // A new selection for each case starts its counts at zero, which the exact comparisons of
    // steps and references below depend on.
    FakeSelection selection(c.elements);
    selection.walked.reportedSize = c.reportedSize;
    if (c.noCopy) selection.path.copy = nullptr;
    const std::string out = Run([&](KelMatTrace& t) {
      t.Log("Parts.cpp", 12) << Path(c.wrapNull ? nullptr : &selection.path);
    });
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(selection.walked.steps, c.steps) << c.what;
    // The copy is obtained once even when nothing is walked, as with an empty path or a size of 0
    // or -2, and must still be given back.
    EXPECT_EQ(selection.walked.refs.obtained, c.wrapNull || c.noCopy ? 0 : 1) << c.what;
    EXPECT_TRUE(AllReleased(selection.walked.refs)) << c.what;
  }
}

TEST_F(Dump, ObjectInContextWithASecondInstanceNull) {
  FakeObjectInContext oic;
  oic.context = &car;
  // All three entries are counted in "Path Instance(s) : 3", but two lines follow: the null entry
  // and the object without an alias interface account for a single "no name" line between them.
  oic.instances = {&body, nullptr, &anonymous};
  oic.representation = &doorRep;
  oic.target = &door;
  const std::string out = Run([&](KelMatTrace& t) { t.Log("Parts.cpp", 12) << InContext(&oic); });
  EXPECT_EQ(out, kFirst + "Dump KelOmbObjectInContext : \n" + kNext + "- Context : \n" + kNext +
                     "Alias=Car\n" + kNext + "- Path Instance(s) : 3\n" + kNext + "\t- Body.1\n" +
                     kNext + "\t- no name\n" + kNext + "- RepInstance : DoorRep\n" + kNext +
                     "- Target : \n" + kNext + "Alias=Door\n");
  EXPECT_TRUE(oic.outStartedNull);
  EXPECT_TRUE(oic.targetAskedAsBase);
  // The query's reference, and the cast's where there is an alias interface.
  const std::pair<FakeObject*, int> obtained[] = {
      {&car, 2}, {&body, 2}, {&anonymous, 1}, {&doorRep, 2}, {&door, 2}};
  for (const auto& [object, count] : obtained) {
    // Exact counts are compared because a check for balanced references would also pass if an
    // object had never been asked for.
    EXPECT_EQ(object->refs.obtained, count) << object->GetTypeName();
  }
}

TEST_F(Dump, ObjectInContextFallbacks) {
  struct Case {
    FakeObject* context;
    FakeObject* representation;
    FakeObject* target;
    const char* contextText;
    const char* repText;
    const char* targetText;
  };
  // The first two rows differ in the representation alone: a missing one gives "none", one without
  // an alias interface "no name". Context and target give "Alias=NO_NAME" for both. With no
  // instances set, the count line shows 0 and no instance lines follow.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "Alias=NO_NAME", "none", "Alias=NO_NAME"},
      {&anonymous, &anonymous, &anonymous, "Alias=NO_NAME", "no name", "Alias=NO_NAME"},
      {&car, &doorRep, &door, "Alias=Car", "DoorRep", "Alias=Door"},
  };
  for (const Case& c : cases) {
    FakeObjectInContext oic;
    oic.context = c.context;
    oic.representation = c.representation;
    oic.target = c.target;
    const std::string out = Run([&](KelMatTrace& t) { t.Log("Parts.cpp", 12) << InContext(&oic); });
    EXPECT_EQ(out, kFirst + "Dump KelOmbObjectInContext : \n" + kNext + "- Context : \n" + kNext +
                       c.contextText + "\n" + kNext + "- Path Instance(s) : 0\n" + kNext +
                       "- RepInstance : " + c.repText + "\n" + kNext + "- Target : \n" + kNext +
                       c.targetText + "\n")
        << c.contextText << " / " << c.repText;
    ExpectAllReleased();
  }
}

TEST_F(Dump, BaseObjectAndAliasLines) {
  struct Case {
    const char* what;
    // Run() calls this later with its own trace, so expressions such as door.Alias() are evaluated
    // during the dump and not while the table is built.
    std::function<void(KelMatTrace&)> write;
    std::string out;
  };
  const Case cases[] = {
      {"null base object",
       [&](KelMatTrace& t) { t.Log("Parts.cpp", 12) << Base(nullptr) << "next"; },
       kFirst + "Dump KelBaseUnknown : NULL\n" + kNext + "next\n"},
      {"base object without alias interface",
       [&](KelMatTrace& t) { t.Log("Parts.cpp", 12) << Base(&anonymous) << "next"; },
       kFirst + "Dump KelBaseUnknown : \n" + kNext + "Alias=NO_NAME\n" + kNext + "next\n"},
      {"base object in the caller's block leaves its line open",
       [&](KelMatTrace& t) {
         t.Log("Parts.cpp", 12);
         t.BeginMultiLine();
         // In a block the base object dump does not end its line, so " selected" joins it and the
         // line feed in that text is what separates the two dumps. Outside a block the same dump
         // puts title and alias on separate lines and ends both.
         t << Base(&door) << " selected\n";
         t << Base(&car);
         t.EndMultiLine();
       },
       kFirst + "Dump KelBaseUnknown : Alias=Door selected\n" +
           "    Dump KelBaseUnknown : Alias=Car\n"},
      {"alias interface leaves its line open",
       [&](KelMatTrace& t) { t.Log("Parts.cpp", 12) << Alias(door.Alias()) << " selected"; },
       kFirst + "Alias=Door selected\n"},
      {"dumps after text, numbers and line ends of the same statement",
       [&](KelMatTrace& t) {
         // Text after std::endl starts a line with a new header, and the base object's title
         // continues that line instead of starting another: "then Dump KelBaseUnknown : ".
         t.Log("Parts.cpp", 12) << "applied " << 2 << ' ' << std::string("coats to ")
                                << Alias(door.Alias()) << std::endl
                                << "then " << Base(&car);
       },
       kFirst + "applied 2 coats to Alias=Door\n" + kNext + "then Dump KelBaseUnknown : \n" +
           kNext + "Alias=Car\n"},
      {"null alias interface",
       [&](KelMatTrace& t) { t.Log("Parts.cpp", 12) << Alias(nullptr) << "|"; },
       kFirst + "Alias=NO_NAME|\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.write), c.out) << c.what;
    ExpectAllReleased();
  }
  // Balanced counts alone would also hold for an object never touched; this shows that door really
  // was asked for references.
  EXPECT_GE(door.refs.obtained, 1);
}

TEST_F(Dump, InactiveTraceGetsNothingButTheHostIsStillAsked) {
  tracing.Set("MAT_CACHE");  // the MAT_VISU trace of Run() writes nothing
  FakeObjectInContext oic;
  oic.context = &car;
  oic.instances = {&body};
  oic.representation = &doorRep;
  oic.target = &door;
  FakeSelection selection({&car, &door});

  struct Case {
    const char* what;
    std::function<void(KelMatTrace&)> write;
    std::string out;
  };
  // The path case alone expects output, since its size line bypasses the trace and appears whether
  // or not the trace is active.
  const Case cases[] = {
      {"base object", [&](KelMatTrace& t) { t.Log("Parts.cpp", 12) << Base(&door); }, ""},
      {"alias interface", [&](KelMatTrace& t) { t.Log("Parts.cpp", 12) << Alias(door.Alias()); },
       ""},
      {"object in context", [&](KelMatTrace& t) { t.Log("Parts.cpp", 12) << InContext(&oic); }, ""},
      {"path", [&](KelMatTrace& t) { t.Log("Parts.cpp", 12) << Path(&selection.path); },
       "Path Size 2 \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.write), c.out) << c.what;

  // DumpAlias asks nothing of an inactive trace's objects; everything else is
  // still queried: the alias interface dump, the path instances, the four
  // object-in-context queries and the walk.
  EXPECT_EQ(door.aliasQueries, 1);
  // The counts are totals over the four cases above, so adding or removing a case changes them.
  // car is both the context and a path child, and neither use asks for its alias while the trace
  // is inactive.
  EXPECT_EQ(car.aliasQueries, 0);
  EXPECT_EQ(body.aliasQueries, 1);
  EXPECT_EQ(doorRep.aliasQueries, 1);
  EXPECT_EQ(oic.queries, 4);
  // One step for each of the two children: the walk runs to its end although none of its trace
  // lines is written.
  EXPECT_EQ(selection.walked.steps, 2);
  EXPECT_TRUE(AllReleased(selection.walked.refs));
}

}  // namespace
