/*
 * Checks a registry that stores services under names and hands them back as typed shared pointers,
 * and the error kinds used when composing services. Small interfaces and classes with plain,
 * multiple, private and repeated bases serve as the registered objects. Each registry test builds
 * its own registry, registers objects bare or with a list of interfaces, then looks them up and
 * compares values or exact error texts. The last test needs no registry: it wraps one root error
 * in each error kind and looks for payload and cause through the layers.
 */
#include "app/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "log_capture.h"

namespace tallowfen::app {
namespace {

struct VectorService {
  virtual ~VectorService() = default;
  virtual int Width() const = 0;
};
// No class here implements this, so asking for it under a registered key must give a type
// mismatch, not a missing name.
struct ToolRegistry {
  virtual ~ToolRegistry() = default;
};
struct DocumentFetcher {
  virtual ~DocumentFetcher() = default;
  virtual std::string Fetch() const = 0;
};
struct DocumentProvider {
  virtual ~DocumentProvider() = default;
  virtual std::string Provide() const = 0;
};

struct SqliteVec : VectorService {
  int Width() const override { return 768; }
};
// One object read under several interfaces.
struct Documents : DocumentFetcher, DocumentProvider {
  // The two methods return different texts, so a handle that reached the wrong base would show up
  // in the result.
  std::string Fetch() const override { return "fetched"; }
  std::string Provide() const override { return "provided"; }
};
// Private inheritance makes the conversion to VectorService inaccessible to outside code, even
// though the base is physically there.
struct Hidden : private VectorService {
  int Width() const override { return 1; }
};
// VectorService twice, through two paths: no unambiguous base of that class.
struct Left : VectorService {
  int Width() const override { return 2; }
};
struct Right : VectorService {
  int Width() const override { return 3; }
};
// Inheritance is not virtual, so each object holds two VectorService parts and a conversion to
// that class is ambiguous, while Left and Right stay unambiguous. With virtual bases this would
// not compile, since neither Width() override would be final.
struct Twice : Left, Right {};

TEST(ServiceRegistryTest, TypedLookupFindsEveryInterfaceOfTheObject) {
  ServiceRegistryImpl registry;
  auto docs = std::make_shared<Documents>();
  // Later lookups depend on these four entries, so a failed registration ends the test at once.
  ASSERT_TRUE(registry.RegisterService(
      "vector", ServiceRef::WithInterfaces<VectorService>(std::make_shared<SqliteVec>())));
  ASSERT_TRUE(registry.RegisterService(
      "document", ServiceRef::WithInterfaces<DocumentFetcher, DocumentProvider>(docs)));
  ASSERT_TRUE(registry.RegisterService("hidden", std::make_shared<Hidden>()));
  ASSERT_TRUE(registry.RegisterService(
      "twice", ServiceRef::WithInterfaces<Right>(std::make_shared<Twice>())));

  base::Result<std::shared_ptr<VectorService>> vec =
      GetTypedService<VectorService>(registry, "vector");
  ASSERT_TRUE(vec);
  EXPECT_EQ((*vec)->Width(), 768);

  auto fetcher = GetTypedService<DocumentFetcher>(registry, "document");
  // A const-qualified type is found too, although the registration named the non-const interface.
  auto provider = GetTypedService<const DocumentProvider>(registry, "document");
  // Documents was not in the interface list; the object's own class is found regardless, and at
  // the original address.
  auto concrete = GetTypedService<Documents>(registry, "document");
  ASSERT_TRUE(fetcher && provider && concrete);
  EXPECT_EQ((*fetcher)->Fetch(), "fetched");
  EXPECT_EQ((*provider)->Provide(), "provided");  // a second base, at another address
  EXPECT_EQ(concrete->get(), docs.get());
  // Five owners: the local docs, one in the registry, and the fetcher, provider and concrete
  // handles.
  EXPECT_EQ(docs.use_count(), 5);  // the typed handles share the registry's ownership
  auto right = GetTypedService<Right>(registry, "twice");
  ASSERT_TRUE(right);
  EXPECT_EQ((*right)->Width(), 3);  // one of the two paths named: its own part of the object

  // Generic because the results hold different value types. A success becomes a marker text, so an
  // unexpected hit fails the comparison below without calling error() on a good result.
  auto error_of = [](const auto& result) -> std::string {
    return result ? "<success>" : result.error().Text();
  };
  // Two outcomes are told apart by text: a known name with an unsuitable type, and a name that was
  // never registered.
  const std::pair<std::string, std::string> failures[] = {
      {error_of(GetTypedService<ToolRegistry>(registry, "vector")),
       "service vector is not of expected type"},
      {error_of(GetTypedService<VectorService>(registry, "document")),
       "service document is not of expected type"},
      // A private base is not an interface of the object.
      {error_of(GetTypedService<VectorService>(registry, "hidden")),
       "service hidden is not of expected type"},
      {error_of(GetTypedService<VectorService>(registry, "twice")),
       "service twice is not of expected type"},
      {error_of(GetTypedService<VectorService>(registry, "nope")), "service nope not found"},
      {error_of(registry.GetService("nope")), "service nope not found"},
  };
  for (const auto& [got, want] : failures) EXPECT_EQ(got, want);
}

// A registration names what its key hands out: a base class left unnamed is not found, and the
// object's own class always is.
TEST(ServiceRegistryTest, TypedLookupHandsOutOnlyTheNamedInterfaces) {
  ServiceRegistryImpl registry;
  auto docs = std::make_shared<Documents>();
  ASSERT_TRUE(
      registry.RegisterService("fetch_only", ServiceRef::WithInterfaces<DocumentFetcher>(docs)));
  ASSERT_TRUE(registry.RegisterService("plain", docs));
  // The pointer is converted before registration, so the class the registry sees is
  // DocumentProvider. That is why the lookup as Documents is refused further down, although the
  // object is one.
  ASSERT_TRUE(registry.RegisterService("as_interface", std::shared_ptr<DocumentProvider>(docs)));

  auto fetcher = GetTypedService<DocumentFetcher>(registry, "fetch_only");
  ASSERT_TRUE(fetcher);
  EXPECT_EQ((*fetcher)->Fetch(), "fetched");
  EXPECT_TRUE(GetTypedService<Documents>(registry, "fetch_only"));
  EXPECT_TRUE(GetTypedService<Documents>(registry, "plain"));
  auto provider = GetTypedService<DocumentProvider>(registry, "as_interface");
  ASSERT_TRUE(provider);
  EXPECT_EQ((*provider)->Provide(), "provided");

  auto error_of = [](const auto& result) -> std::string {
    return result ? "<success>" : result.error().Text();
  };
  const std::pair<std::string, std::string> refused[] = {
      {error_of(GetTypedService<DocumentProvider>(registry, "fetch_only")),
       "service fetch_only is not of expected type"},
      {error_of(GetTypedService<DocumentFetcher>(registry, "plain")),
       "service plain is not of expected type"},
      {error_of(GetTypedService<Documents>(registry, "as_interface")),
       "service as_interface is not of expected type"},
  };
  for (const auto& [got, want] : refused) EXPECT_EQ(got, want);
  // A typed but empty pointer is refused even when interfaces are named for it.
  EXPECT_FALSE(registry.RegisterService(
      "null", ServiceRef::WithInterfaces<DocumentFetcher>(std::shared_ptr<Documents>())));
}

TEST(ServiceRegistryTest, RefusesNullAndDuplicatesWithoutChange) {
  // Declared before the registry, so the capture is active for every registration and is still in
  // place when the registry is destroyed.
  testing::LogCapture logs;
  ServiceRegistryImpl registry;
  auto first = std::make_shared<SqliteVec>();
  ASSERT_TRUE(registry.RegisterService("search", first));

  base::Status dup = registry.RegisterService("search", std::make_shared<SqliteVec>());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "service search is already registered");
  EXPECT_EQ(base::As<ServiceRegistrationError>(dup.error()), nullptr);  // plain errors
  // The second object must not replace the first, hence the comparison of addresses.
  EXPECT_EQ(registry.GetService("search")->get(), first.get());

  // Three ways to be null: default-built, from nullptr, and from an empty typed pointer. The name
  // is unused, so a duplicate cannot be the reason for refusal.
  for (ServiceRef null_ref :
       {ServiceRef(), ServiceRef(nullptr), ServiceRef(std::shared_ptr<SqliteVec>())}) {
    base::Status st = registry.RegisterService("other", null_ref);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "service cannot be nil");
  }
  EXPECT_FALSE(registry.IsServiceRegistered("other"));
  EXPECT_TRUE(registry.IsServiceRegistered("search"));
  EXPECT_EQ(registry.ListServices(), std::vector<ServiceName>{"search"});
  // One event for five attempts: the refused duplicate and the three nulls leave no entry with a
  // "service" field.
  EXPECT_EQ(logs.ServiceEvents(), std::vector<std::string>{"Service registered|search"});
}

TEST(ServiceRegistryTest, ConcurrentRegistrationAndLookup) {
  ServiceRegistryImpl registry;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread index keeps names apart, as in "svc_1_7", so no registration can fail as a
        // duplicate.
        std::string name = "svc_" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(registry.RegisterService(
            name, ServiceRef::WithInterfaces<VectorService>(std::make_shared<SqliteVec>())));
        EXPECT_TRUE(GetTypedService<VectorService>(registry, name));
        (void)registry.ListServices();
      }
    });
  }
  // Joining comes first because the threads use the registry by reference, and the totals are only
  // settled once all have finished.
  for (std::thread& t : threads) t.join();
  std::vector<ServiceName> names = registry.ListServices();
  // 4 threads times 200 names gives 800; the set comparison then rules out repeated names.
  EXPECT_EQ(names.size(), 4u * kPerThread);
  EXPECT_EQ(std::set<ServiceName>(names.begin(), names.end()).size(), names.size());
}

// Built once on first use, so the error wrapped into the cases and the one searched for later are
// the same.
const base::Error& ErrCause() {
  static const base::Error e("collaborator exploded");
  return e;
}

template <class Payload>
const Payload* Find(const base::Error& err) {
  return base::As<Payload>(err);
}

TEST(CompositionErrorTest, TextsPayloadsAndCauses) {
  // Payload types differ per error kind, so each case carries a function that hides the type and
  // yields just the service name, or null if the payload is absent.
  struct Case {
    base::Error err;
    std::string text;
    std::function<const ServiceName*(const base::Error&)> payload_name;
  };
  auto name_of = [](auto* payload) -> const ServiceName* {
    return payload ? &payload->service_name : nullptr;
  };
  const base::Error cause = base::Wrap("opening", ErrCause());
  const Case cases[] = {
      {NewServiceRegistrationError("pipeline", cause),
       "failed to register service pipeline: opening: collaborator exploded",
       [&](const base::Error& e) { return name_of(Find<ServiceRegistrationError>(e)); }},
      {NewServiceStartupError("mcp", cause),
       "failed to start service mcp: opening: collaborator exploded",
       [&](const base::Error& e) { return name_of(Find<ServiceStartupError>(e)); }},
      {NewServiceShutdownError("chunking_polling", cause),
       "failed to stop service chunking_polling: opening: collaborator exploded",
       [&](const base::Error& e) { return name_of(Find<ServiceShutdownError>(e)); }},
      {NewServiceCreationError("search", cause),
       "failed to create service search: opening: collaborator exploded",
       [&](const base::Error& e) { return name_of(Find<ServiceCreationError>(e)); }},
      {NewServiceAvailabilityError("vector", cause),
       "service vector not available: opening: collaborator exploded",
       [&](const base::Error& e) { return name_of(Find<ServiceAvailabilityError>(e)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Text(), c.text);
    // One more layer on top: the payload must be found below it, and the root cause further down,
    // beneath "opening".
    base::Error outer = base::Wrap("failed to create services", c.err);
    const ServiceName* name = c.payload_name(outer);
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(c.text.find(*name) != std::string::npos);
    EXPECT_TRUE(base::Is(outer, ErrCause()));
    ASSERT_TRUE(c.err.Cause());
    // Cause() gives the next layer, "opening: collaborator exploded", not the root error.
    EXPECT_EQ(c.err.Cause()->Text(), cause.Text());
  }
  // Each kind is its own payload type.
  base::Error startup = NewServiceStartupError("mcp", cause);
  EXPECT_EQ(base::As<ServiceRegistrationError>(startup), nullptr);
  ASSERT_NE(base::As<ServiceStartupError>(startup), nullptr);
  // The payload keeps the cause in its own err field, and the root can be reached from there as
  // well.
  EXPECT_TRUE(base::Is(base::As<ServiceStartupError>(startup)->err, ErrCause()));
}

}  // namespace
}  // namespace tallowfen::app
