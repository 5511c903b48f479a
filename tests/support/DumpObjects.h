#ifndef KelMatTestDumpObjects_h
#define KelMatTestDumpObjects_h

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "KelBaseUnknown.h"
#include "KelIAlias.h"
#include "KelIPLMComponent.h"
#include "KelListPtrKelIPLMComponent.h"
#include "KelOmbObjectInContext.h"
#include "KelPathElement.h"

// Host objects for the dump tests. They live on the test's stack; their
// reference counts only audit what the code under test takes and gives back.
namespace kelmat_test {

struct RefLedger {
  int held = 0;          // references the code under test holds now
  int obtained = 0;      // references handed out in all
  int released = 0;      // Release() calls
  int overReleases = 0;  // Release() calls with no reference held
};

// Each reference obtained was given back exactly once.
inline ::testing::AssertionResult AllReleased(const RefLedger& refs) {
  if (refs.held == 0 && refs.overReleases == 0 && refs.obtained == refs.released) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "obtained " << refs.obtained << ", released " << refs.released << ", still held "
         << refs.held << ", released without a reference " << refs.overReleases;
}

template <class Interface>
class Counted : public Interface {
 public:
  explicit Counted(const char* typeName) : typeName_(typeName) {}
  ~Counted() override = default;

  unsigned long AddRef() override {
    ++refs.obtained;
    return static_cast<unsigned long>(++refs.held);
  }
  unsigned long Release() override {
    ++refs.released;
    if (refs.held == 0) {
      ++refs.overReleases;
      return 0;
    }
    return static_cast<unsigned long>(--refs.held);
  }
  long QueryInterface(const KelIID& iid, void** object) override {
    if (iid == IID_KelBaseUnknown) {
      AddRef();
      *object = static_cast<KelBaseUnknown*>(this);
      return 0;
    }
    *object = nullptr;
    return 1;
  }
  KelBaseUnknown* GetImplementation(int flags) override {
    implementationFlags = flags;
    return this;
  }
  const char* GetTypeName() const override { return typeName_; }

  RefLedger refs;
  int implementationFlags = -1;  // the argument of the last GetImplementation()

 private:
  const char* typeName_;
};

// A component with an alias interface (a facet sharing its count), or with
// none when built with a null alias.
class FakeObject : public Counted<KelIPLMComponent> {
 public:
  explicit FakeObject(const char* alias, const char* typeName = "Part")
      : Counted(typeName), alias_(alias), facet_(*this) {}

  long QueryInterface(const KelIID& iid, void** object) override {
    if (iid == IID_KelIAlias && alias_ != nullptr) {
      AddRef();
      *object = static_cast<KelIAlias*>(&facet_);
      return 0;
    }
    return Counted::QueryInterface(iid, object);
  }

  // The alias interface, without a reference.
  KelIAlias* Alias() { return &facet_; }

  int aliasQueries = 0;

 private:
  class Facet : public KelIAlias {
   public:
    explicit Facet(FakeObject& owner) : owner_(owner) {}
    ~Facet() override = default;
    unsigned long AddRef() override { return owner_.AddRef(); }
    unsigned long Release() override { return owner_.Release(); }
    long QueryInterface(const KelIID& iid, void** object) override {
      return owner_.QueryInterface(iid, object);
    }
    KelBaseUnknown* GetImplementation(int flags) override {
      return owner_.GetImplementation(flags);
    }
    const char* GetTypeName() const override { return owner_.GetTypeName(); }
    KelUnicodeString GetAlias() override {
      ++owner_.aliasQueries;
      return KelUnicodeString(owner_.alias_ != nullptr ? owner_.alias_ : "");
    }

   private:
    FakeObject& owner_;
  };

  const char* alias_;
  Facet facet_;
};

class FakeObjectInContext : public Counted<KelOmbObjectInContext> {
 public:
  FakeObjectInContext() : Counted("ObjectInContext") {}

  long GetPathInstances(KelListPtrKelIPLMComponent& list) override {
    ++queries;
    for (FakeObject* instance : instances) {
      if (instance != nullptr) instance->AddRef();
      list.Append(instance);
    }
    return 0;
  }
  long GetRepInstance(KelBaseUnknown*& out) override { return Hand(representation, out); }
  long GetTarget(KelBaseUnknown*& out, const KelCLSID& clsid) override {
    targetAskedAsBase = clsid == CLSID_KelBaseUnknown;
    return Hand(target, out);
  }
  long GetContext(KelBaseUnknown*& out) override { return Hand(context, out); }

  FakeObject* context = nullptr;
  std::vector<FakeObject*> instances;
  FakeObject* representation = nullptr;
  FakeObject* target = nullptr;

  int queries = 0;
  bool outStartedNull = true;  // every out parameter arrived null
  bool targetAskedAsBase = false;

 private:
  long Hand(FakeObject* object, KelBaseUnknown*& out) {
    ++queries;
    outStartedNull = outStartedNull && out == nullptr;
    if (object != nullptr) object->AddRef();
    out = object;
    return object != nullptr ? 0 : 1;
  }
};

class FakePath : public Counted<KelPathElement> {
 public:
  explicit FakePath(std::vector<KelBaseUnknown*> elements)
      : Counted("Path"), elements_(std::move(elements)) {}

  KelPathElement* Duplicate() const override {
    if (copy != nullptr) copy->AddRef();
    return copy;
  }
  KelBaseUnknown* CurrentElement() const override {
    if (position_ == kNotWalking) return elements_.empty() ? nullptr : elements_.back();
    return position_ >= 0 && position_ < Count() ? elements_[position_] : nullptr;
  }
  void InitToTopElement() override { position_ = -1; }
  int GetSize() const override { return reportedSize.value_or(Count()); }
  KelBaseUnknown* NextChildElement() override {
    ++steps;
    ++position_;
    return position_ < Count() ? elements_[position_] : nullptr;
  }

  FakePath* copy = nullptr;         // what Duplicate() hands out
  std::optional<int> reportedSize;  // GetSize() when set, whatever the elements
  int steps = 0;                    // NextChildElement() calls

 private:
  static constexpr int kNotWalking = -2;
  int Count() const { return static_cast<int>(elements_.size()); }

  std::vector<KelBaseUnknown*> elements_;
  int position_ = kNotWalking;
};

// A selection to dump: the path handed to the dump and the copy it walks.
struct FakeSelection {
  explicit FakeSelection(const std::vector<KelBaseUnknown*>& elements)
      : walked(elements), path(elements) {
    path.copy = &walked;
  }
  FakePath walked;
  FakePath path;
};

}  // namespace kelmat_test

#endif
