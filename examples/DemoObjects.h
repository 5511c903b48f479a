#ifndef KelMatDemoObjects_h
#define KelMatDemoObjects_h

#include <string>
#include <utility>
#include <vector>

#include "KelBaseUnknown.h"
#include "KelIAlias.h"
#include "KelIPLMComponent.h"
#include "KelListPtrKelIPLMComponent.h"
#include "KelOmbObjectInContext.h"
#include "KelPathElement.h"

// A small product structure of host objects for the demo, built the way the
// host platform builds its own: every object is created with one reference for
// its creator and deletes itself when the last reference is given back.
namespace demo {

// How many demo objects exist: 0 at the end means every reference came back.
inline int& LiveObjects() {
  static int live = 0;
  return live;
}

template <class Interface>
class RefCounted : public Interface {
 public:
  explicit RefCounted(const char* typeName) : typeName_(typeName) { ++LiveObjects(); }

  unsigned long AddRef() override { return ++refs_; }
  unsigned long Release() override {
    const unsigned long left = --refs_;
    if (left == 0) delete this;
    return left;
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
  KelBaseUnknown* GetImplementation(int) override { return this; }
  const char* GetTypeName() const override { return typeName_; }

 protected:
  ~RefCounted() override { --LiveObjects(); }

 private:
  unsigned long refs_ = 1;
  const char* typeName_;
};

// A product, part or instance: a component that answers to its alias.
class Component : public RefCounted<KelIPLMComponent>, private KelIAlias {
 public:
  Component(std::string alias, const char* typeName)
      : RefCounted(typeName), alias_(std::move(alias)) {}

  long QueryInterface(const KelIID& iid, void** object) override {
    if (iid != IID_KelIAlias) return RefCounted::QueryInterface(iid, object);
    AddRef();
    *object = static_cast<KelIAlias*>(this);
    return 0;
  }
  unsigned long AddRef() override { return RefCounted::AddRef(); }
  unsigned long Release() override { return RefCounted::Release(); }
  KelBaseUnknown* GetImplementation(int flags) override {
    return RefCounted::GetImplementation(flags);
  }
  const char* GetTypeName() const override { return RefCounted::GetTypeName(); }

  KelIAlias* Alias() { return this; }
  // The object as a plain host object (its component side; the alias side is
  // another base of the same object).
  KelIPLMComponent* Object() { return this; }

 private:
  KelUnicodeString GetAlias() override { return KelUnicodeString(alias_.c_str()); }

  std::string alias_;
};

// A part as it sits in a product.
class ObjectInContext : public RefCounted<KelOmbObjectInContext> {
 public:
  ObjectInContext(Component* context, std::vector<Component*> instances, Component* representation,
                  Component* target)
      : RefCounted("ObjectInContext"),
        context_(ObjectOf(context)),
        representation_(ObjectOf(representation)),
        target_(ObjectOf(target)) {
    for (Component* instance : instances) instances_.emplace_back(ObjectOf(instance));
  }

  long GetPathInstances(KelListPtrKelIPLMComponent& list) override {
    for (const KelBaseUnknown_var& instance : instances_) {
      KelIPLMComponent* component = static_cast<KelIPLMComponent*>(instance.GetPointer());
      component->AddRef();
      list.Append(component);
    }
    return 0;
  }
  long GetRepInstance(KelBaseUnknown*& out) override { return Hand(representation_, out); }
  long GetTarget(KelBaseUnknown*& out, const KelCLSID&) override { return Hand(target_, out); }
  long GetContext(KelBaseUnknown*& out) override { return Hand(context_, out); }

 private:
  static KelBaseUnknown* ObjectOf(Component* c) { return c != nullptr ? c->Object() : nullptr; }
  static long Hand(const KelBaseUnknown_var& object, KelBaseUnknown*& out) {
    out = object.GetPointer();
    if (out != nullptr) out->AddRef();
    return out != nullptr ? 0 : 1;
  }

  KelBaseUnknown_var context_;
  std::vector<KelBaseUnknown_var> instances_;
  KelBaseUnknown_var representation_;
  KelBaseUnknown_var target_;
};

// A selection path, from the root product down to the object picked.
class SelectionPath : public RefCounted<KelPathElement> {
 public:
  explicit SelectionPath(const std::vector<KelBaseUnknown*>& elements) : RefCounted("Path") {
    for (KelBaseUnknown* element : elements) elements_.emplace_back(element);
  }

  KelPathElement* Duplicate() const override { return new SelectionPath(*this); }
  KelBaseUnknown* CurrentElement() const override {
    if (position_ == kNotWalking)
      return elements_.empty() ? nullptr : elements_.back().GetPointer();
    return position_ >= 0 && position_ < GetSize() ? elements_[position_].GetPointer() : nullptr;
  }
  void InitToTopElement() override { position_ = -1; }
  int GetSize() const override { return static_cast<int>(elements_.size()); }
  KelBaseUnknown* NextChildElement() override {
    ++position_;
    return position_ < GetSize() ? elements_[position_].GetPointer() : nullptr;
  }

 private:
  SelectionPath(const SelectionPath& other)
      : RefCounted("Path"), elements_(other.elements_), position_(other.position_) {}

  static constexpr int kNotWalking = -2;
  std::vector<KelBaseUnknown_var> elements_;
  int position_ = kNotWalking;
};

}  // namespace demo

#endif
