
/*
 * Runs the auth routes over HTTP against a real store, token service and fake SMTP server, and
 * checks status codes, JSON replies, sent mail and stored records. Most tests call StartServer,
 * post requests, then look at the outcome through the store, the sink or Authenticate; some skip
 * HTTP and question the token service directly. Server and test share one store, one token service
 * and one clock, so a token minted in a test is valid on the routes, and a record saved or a clock
 * advanced in a test takes effect on the next request. Options in AuthDeps must be filled in
 * before StartServer takes them.
 */
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>

#include "fakes/smtp_sink.h"
#include "framework/auth/fixture.h"
#include "framework/auth/routes.h"
#include "framework/http/api_error.h"
#include "framework/mail/smtp.h"
#include "testing/accounts.h"
#include "testing/mime_decode.h"

namespace tallowfen::framework::auth::testing {
namespace {

using nlohmann::json;

// Long enough to pass the password rule, and shared by the records made here, so a refused sign-in
// can be pinned on the identity or the collection.
constexpr const char* kPassword = "correct horse battery";

using tallowfen::testing::DecodeQuotedPrintable;

class AuthApiTest : public AuthFixture {
 protected:
  // Takes the caller's options, such as rate_limit or only_verified_collections, and overwrites
  // store, tokens, mailer and settings with the fixture's own, so setting those four in a test has
  // no effect.
  void StartServer(AuthDeps deps = {}) {
    // The sink has to exist before the mailer, whose configuration takes the port the sink listens
    // on.
    sink_ = std::make_unique<fakes::SmtpSink>();
    mailer_ = std::make_unique<mail::SmtpMailer>(mail::SmtpConfig{
        .host = "127.0.0.1", .port = sink_->port(), .timeout = std::chrono::seconds(10)});
    // These are plain pointers into fixture members; the fixture keeps ownership, so the members
    // have to stay alive while the API can still handle requests.
    deps.store = store_.get();
    deps.tokens = &tokens_;
    deps.mailer = mailer_.get();
    // TokenFromLastMail looks for links under this base URL, and the verification test expects
    // this sender address. Change them together.
    deps.settings = [] {
      return MailSettings{"Tallowfen", "https://kb.example", {"KB", "kb@example.com"}};
    };
    api_ = std::make_unique<AuthApi>(std::move(deps));
    router_ = std::make_unique<http::Router>();
    // The middleware gets the same store and token service that the tests use, which is why tokens
    // made straight from tokens_ are accepted in requests.
    router_->Use(LoadAuth(*store_, tokens_));
    api_->RegisterRoutes(*router_);
    Serve(*router_);
  }
  // The base set-up has to come first: the user is created in the store it prepares.
  void SetUp() override {
    AuthFixture::SetUp();
    user_.emplace(CreateAuthRecord("users", "ann@example.com", kPassword));
  }
  // The base tear-down runs while api_ still exists; the API is released after it. The remaining
  // members go with the fixture object, in reverse order of declaration.
  void TearDown() override {
    AuthFixture::TearDown();
    api_.reset();
  }

  // Signs in to the users collection and returns the token. It uses EXPECT because ASSERT cannot
  // be used in a function that returns a value; a refused sign-in is therefore recorded and the
  // test goes on with an empty token. For an expected refusal, post to the route directly.
  std::string SignIn(const std::string& identity, const std::string& password) {
    Reply r = Post("/api/collections/users/auth-with-password",
                   {{"identity", identity}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("token", "");
  }

  // The token in the link of the last mail, e.g. "/confirm-email?t=".
  std::string TokenFromLastMail(const std::string& link_path) {
    // The newest mail is the last in the sink's list, so call this right after the request that
    // sent it.
    auto msgs = sink_->messages();
    EXPECT_FALSE(msgs.empty());
    // EXPECT does not leave the function, so this check keeps back() from being called on an empty
    // list.
    if (msgs.empty()) return {};
    std::string token =
        tallowfen::testing::MailLinkToken(msgs.back().data, "https://kb.example" + link_path);
    EXPECT_FALSE(token.empty()) << DecodeQuotedPrintable(msgs.back().data);
    return token;
  }

  // Reads the stored state by collection and id, so it still finds the record after its email has
  // changed. user_ is left as it was, which lets tests compare old and new values.
  store::Record Reload(const store::Record& r) {
    auto fresh = store_->FindRecordById(r.CollectionName(), r.Id());
    EXPECT_TRUE(fresh) << fresh.error().Text();
    return *fresh;
  }

  // A copy from SetUp, not a live view: changes made by a route or by saving another copy do not
  // show here. It is optional because no record exists before the base set-up has run.
  std::optional<store::Record> user_;
  // Declared before the mailer, so it is destroyed after it. One test resets it early to imitate a
  // mail server that has gone away.
  std::unique_ptr<fakes::SmtpSink> sink_;
  std::unique_ptr<mail::SmtpMailer> mailer_;
  std::unique_ptr<AuthApi> api_;
  std::unique_ptr<http::Router> router_;
};

TEST_F(AuthApiTest, PasswordSignInAnswersATokenAndTheVisibleRecord) {
  StartServer();
  Reply r = Post("/api/collections/users/auth-with-password",
                 {{"identity", "ANN@example.com"}, {"password", kPassword}});
  ASSERT_EQ(r.status, 200) << r.body;
  json body = r.Json();
  ASSERT_TRUE(body["token"].is_string());
  EXPECT_EQ(body["record"]["id"], user_->Id());
  EXPECT_EQ(body["record"]["email"], "ann@example.com");
  EXPECT_EQ(body["record"]["collectionName"], "users");
  EXPECT_FALSE(body["record"].contains("password"));
  EXPECT_FALSE(body["record"].contains("tokenKey"));
  // Searching the raw body also catches the password under a key that the two checks above do not
  // name.
  EXPECT_EQ(r.body.find(kPassword), std::string::npos);

  // The token is proven by use: it has to lead back to the same record when sent as a bearer
  // header.
  auto who = Authenticate(*store_, tokens_, "Bearer " + body["token"].get<std::string>());
  ASSERT_TRUE(who) << who.error().Text();
  EXPECT_EQ(who->Id(), user_->Id());
}

// A wrong password, an unknown identity and an identity from another collection must give the same
// status and message, so the reply does not tell whether an account exists. An empty message or
// data_key in a case skips that check.
TEST_F(AuthApiTest, PasswordSignInFailures) {
  // The superuser has the same password as the one sent, so in its case the collection alone is
  // the reason for the refusal.
  CreateAuthRecord("_superusers", "root@example.com", kPassword);
  StartServer();
  struct Case {
    std::string name, collection;
    json body;
    int status;
    std::string message;
    std::string data_key;
  } cases[] = {
      {"wrong password",
       "users",
       {{"identity", "ann@example.com"}, {"password", "nope-nope"}},
       400,
       "Failed to authenticate.",
       ""},
      {"unknown identity",
       "users",
       {{"identity", "bob@example.com"}, {"password", kPassword}},
       400,
       "Failed to authenticate.",
       ""},
      {"superuser against users",
       "users",
       {{"identity", "root@example.com"}, {"password", kPassword}},
       400,
       "Failed to authenticate.",
       ""},
      {"blank password",
       "users",
       {{"identity", "ann@example.com"}},
       400,
       "An error occurred while validating the submitted data.",
       "password"},
      {"non-string identity",
       "users",
       {{"identity", 7}, {"password", kPassword}},
       400,
       "An error occurred while validating the submitted data.",
       "identity"},
      {"unknown collection",
       "nope",
       {{"identity", "ann@example.com"}, {"password", kPassword}},
       404,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Post("/api/collections/" + c.collection + "/auth-with-password", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Not const on purpose of the lookups below: on a mutable JSON object, operator[] adds null
    // for an absent key, so a missing field becomes a failed comparison.
    json body = r.Json();
    if (!c.message.empty()) {
      EXPECT_EQ(body["message"], c.message);
    }
    // The identity 7 gets the same code as an absent password: a value that is not a string counts
    // as not given.
    if (!c.data_key.empty()) {
      EXPECT_EQ(body["data"][c.data_key]["code"], "validation_required");
    }
    EXPECT_FALSE(body.contains("token"));
  }
  // Call sends the text as it is; Post takes a JSON value and so could not carry this body, which
  // breaks off after the colon.
  Reply malformed = Call("POST", "/api/collections/users/auth-with-password", "{\"identity\":");
  EXPECT_EQ(malformed.status, 400);
}

TEST_F(AuthApiTest, SuperusersSignInToTheirOwnCollection) {
  CreateAuthRecord("_superusers", "root@example.com", kPassword);
  StartServer();
  Reply r = Post("/api/collections/_superusers/auth-with-password",
                 {{"identity", "root@example.com"}, {"password", kPassword}});
  ASSERT_EQ(r.status, 200) << r.body;
  // This token goes in without the "Bearer " prefix, the other accepted form of the header.
  auto who = Authenticate(*store_, tokens_, r.Json()["token"].get<std::string>());
  ASSERT_TRUE(who);
  EXPECT_EQ(who->CollectionName(), "_superusers");
}

TEST_F(AuthApiTest, UnverifiedUsersSignInUnlessTheCollectionRequiresVerification) {
  AuthDeps deps;
  // Has to be set before StartServer, which moves the options into the API.
  deps.only_verified_collections = {"users"};
  StartServer(std::move(deps));
  Reply r = Post("/api/collections/users/auth-with-password",
                 {{"identity", "ann@example.com"}, {"password", kPassword}});
  // The password is right, so the answer is 403 rather than the 400 of a failed sign-in.
  EXPECT_EQ(r.status, 403) << r.body;
  // Saving straight to the shared store is enough: the running server sees the verified flag on
  // the next sign-in without a restart.
  user_->Set("verified", true);
  ASSERT_TRUE(store_->Save(*user_));
  SignIn("ann@example.com", kPassword);
}

TEST_F(AuthApiTest, RefreshIssuesANewTokenForTheSameRecord) {
  StartServer();
  std::string token = SignIn("ann@example.com", kPassword);
  // Both header forms, the bare token and the one with "Bearer " in front, must be accepted by the
  // route.
  for (const std::string& header : {token, "Bearer " + token}) {
    Reply r = Post("/api/collections/users/auth-refresh", json::object(), header);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["record"]["id"], user_->Id());
    EXPECT_TRUE(Authenticate(*store_, tokens_, r.Json()["token"].get<std::string>()));
  }
  Reply none = Post("/api/collections/users/auth-refresh", json::object());
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Json()["message"], "The request requires valid record authorization token.");
}

// Each refused token is tried twice, directly through Authenticate for the error kind and through
// the refresh route for the 401 that a client sees.
TEST_F(AuthApiTest, RefusedTokensLeaveTheCallerUnauthenticated) {
  auto root = CreateAuthRecord("_superusers", "root@example.com", kPassword);
  StartServer();
  std::string good = *tokens_.NewAuthToken(*user_);
  std::string bad_signature = good;
  bad_signature.back() = bad_signature.back() == 'A' ? 'B' : 'A';
  // This token and the file token are correctly signed for the same user; their type alone makes
  // them unfit for signing in.
  std::string verification = *tokens_.NewVerificationToken(*user_);
  std::string file = *tokens_.NewFileToken(*user_);
  // Shares the clock and the user with tokens_, so the secret is the one thing that differs.
  TokenService other_secret("another-secret", clock_);
  std::string foreign = *other_secret.NewAuthToken(*user_);

  struct Case {
    std::string name, token;
  } cases[] = {{"bad signature", bad_signature},
               {"verification token", verification},
               {"file token", file},
               {"other server secret", foreign},
               {"garbage", "not.a.token"},
               {"empty bearer", "Bearer "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto who = Authenticate(*store_, tokens_, c.token);
    ASSERT_FALSE(who);
    EXPECT_TRUE(base::Is(who.error(), ErrInvalidToken())) << who.error().Text();
    Reply r = Post("/api/collections/users/auth-refresh", json::object(), c.token);
    EXPECT_EQ(r.status, 401) << r.body;
  }

  // A superuser's valid token is not a users token.
  Reply su =
      Post("/api/collections/users/auth-refresh", json::object(), *tokens_.NewAuthToken(root));
  // The caller is known here but belongs to the wrong collection, hence 403, where a refused token
  // gives 401.
  EXPECT_EQ(su.status, 403) << su.body;

  // Expired: the collection's duration has passed.
  EXPECT_EQ(Post("/api/collections/users/auth-refresh", json::object(), good).status, 200);
  // One second past the lifetime: a duration of 600 would move the clock by 601. The request just
  // before shows that the same token still worked until then.
  clock_.Advance(std::chrono::seconds(user_->collection().auth.auth_token_duration + 1));
  EXPECT_EQ(Post("/api/collections/users/auth-refresh", json::object(), good).status, 401);
}

TEST_F(AuthApiTest, ChangingTheTokenKeyEndsEveryTokenOfTheRecord) {
  StartServer();
  std::string token = SignIn("ann@example.com", kPassword);
  // Minted without the server, to show that the key change also ends tokens of a type other than
  // the sign-in token.
  std::string file_token = *tokens_.NewFileToken(*user_);
  EXPECT_EQ(Post("/api/collections/users/auth-refresh", json::object(), token).status, 200);
  // The change is made on a fresh copy; user_ keeps the old token key.
  store::Record fresh = Reload(*user_);
  fresh.RefreshTokenKey();
  ASSERT_TRUE(store_->Save(fresh));
  EXPECT_EQ(Post("/api/collections/users/auth-refresh", json::object(), token).status, 401);
  EXPECT_FALSE(tokens_.FindRecordByToken(*store_, file_token, TokenType::kFile));
}

// A token that passed once is remembered; each way of ending it must still end it on the
// next check, however the record changed.
TEST_F(AuthApiTest, ARememberedTokenEndsWithItsRecordOrTokenKey) {
  // end receives a freshly loaded record and does the one thing that should make its remembered
  // token invalid.
  struct Case {
    std::string name;
    std::function<void(store::Record&)> end;
  } cases[] = {
      {"token key renewed by a save",
       [&](store::Record& r) {
         r.RefreshTokenKey();
         ASSERT_TRUE(store_->Save(r));
       }},
      {"token key changed by raw SQL",
       [&](store::Record& r) {
         // Raw SQL goes around Save, so this case would fail if remembered tokens were dropped
         // only when a record is saved.
         ASSERT_TRUE(store_->Exec("UPDATE users SET tokenKey = {:k} WHERE id = {:id}",
                                  {{"k", std::string("raw-new-key-0123456789")}, {"id", r.Id()}}));
       }},
      {"record deleted", [&](store::Record& r) { ASSERT_TRUE(store_->Delete(r)); }},
      {"expired", [&](store::Record& r) {
         // The clock is shared and stays advanced afterwards, so a case added below this one
         // starts at the later time.
         clock_.Advance(std::chrono::seconds(r.collection().auth.auth_token_duration + 1));
       }}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Record r =
        CreateAuthRecord("users", "cache" + std::to_string(++n) + "@example.com", kPassword);
    std::string token = *tokens_.NewAuthToken(r);
    for (int i = 0; i < 2; ++i) {  // the second check is answered from memory
      auto who = Authenticate(*store_, tokens_, "Bearer " + token);
      ASSERT_TRUE(who) << who.error().Text();
      EXPECT_EQ(who->Id(), r.Id());
    }
    // The remembered token is not another type's.
    EXPECT_FALSE(tokens_.FindRecordByToken(*store_, token, TokenType::kFile));
    store::Record fresh = Reload(r);
    // An ASSERT inside the lambda leaves the lambda, not the test: a failed change is recorded and
    // the checks below still run.
    c.end(fresh);
    auto who = Authenticate(*store_, tokens_, token);
    ASSERT_FALSE(who);
    EXPECT_TRUE(base::Is(who.error(), ErrInvalidToken())) << who.error().Text();
  }
}

// A verification token stays bound to the address it was sent to after it was remembered.
TEST_F(AuthApiTest, ARememberedVerificationTokenEndsWhenTheAddressChanges) {
  std::string token = *tokens_.NewVerificationToken(*user_);
  ASSERT_TRUE(tokens_.FindRecordByToken(*store_, token, TokenType::kVerification));
  // The repeated lookup makes sure the token has already been remembered before the address
  // changes.
  ASSERT_TRUE(tokens_.FindRecordByToken(*store_, token, TokenType::kVerification));
  // The update touches the email and leaves tokenKey alone, so the refusal below must come from
  // the address and not from a new key.
  ASSERT_TRUE(store_->Exec("UPDATE users SET email = {:e} WHERE id = {:id}",
                           {{"e", std::string("moved@example.com")}, {"id", user_->Id()}}));
  EXPECT_FALSE(tokens_.FindRecordByToken(*store_, token, TokenType::kVerification));
}

TEST_F(AuthApiTest, VerificationMailCarriesALinkThatConfirmsTheAddress) {
  StartServer();
  // An unknown address gets the same 204 as a known one; the difference shows in the sink, not to
  // the caller.
  Reply unknown =
      Post("/api/collections/users/request-verification", {{"email", "bob@example.com"}});
  EXPECT_EQ(unknown.status, 204);
  EXPECT_TRUE(sink_->messages().empty());

  Reply r = Post("/api/collections/users/request-verification", {{"email", "ann@example.com"}});
  ASSERT_EQ(r.status, 204) << r.body;
  // The mail is expected to be in the sink once the reply has arrived, so the route has to finish
  // sending before it answers.
  ASSERT_EQ(sink_->messages().size(), 1u);
  auto msg = sink_->messages().back();
  EXPECT_EQ(msg.rcpt_to, std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(msg.mail_from, "kb@example.com");
  std::string token = TokenFromLastMail("/confirm-email?t=");
  ASSERT_FALSE(token.empty());
  EXPECT_NE(DecodeQuotedPrintable(msg.data).find("Tallowfen"), std::string::npos);

  Reply bad = Post("/api/collections/users/confirm-verification", {{"token", token + "x"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json()["data"]["token"]["code"], "validation_invalid_token");
  // Another collection's route does not take it.
  EXPECT_EQ(Post("/api/collections/_superusers/confirm-verification", {{"token", token}}).status,
            400);

  // The same token still works after the two refused attempts above, so a refusal must not use it
  // up.
  Reply ok = Post("/api/collections/users/confirm-verification", {{"token", token}});
  ASSERT_EQ(ok.status, 204) << ok.body;
  EXPECT_TRUE(Reload(*user_).Verified());

  // Verified addresses get no further mail.
  EXPECT_EQ(
      Post("/api/collections/users/request-verification", {{"email", "ann@example.com"}}).status,
      204);
  // The count is still the 1 from before: the request is answered with 204 but sends nothing.
  EXPECT_EQ(sink_->messages().size(), 1u);
}

// The counterpart of the raw SQL test: here the address changes through an ordinary Save, and the
// refusal is checked on the confirm route.
TEST_F(AuthApiTest, AVerificationTokenEndsWhenTheAddressChanges) {
  StartServer();
  std::string token = *tokens_.NewVerificationToken(*user_);
  store::Record fresh = Reload(*user_);
  fresh.Set("email", "ann2@example.com");
  ASSERT_TRUE(store_->Save(fresh));
  EXPECT_EQ(Post("/api/collections/users/confirm-verification", {{"token", token}}).status, 400);
  EXPECT_FALSE(Reload(*user_).Verified());
}

TEST_F(AuthApiTest, ConfirmHooksRunFirstAndMayRefuseOrChangeTheRecord) {
  StartServer();
  // The hook captures this by reference, so changing it later switches the bound hook from
  // refusing to passing without binding it again.
  bool refuse_with_message = true;
  api_->OnConfirmVerificationRequest().Bind(
      [&](ConfirmVerificationEvent& e, const store::Next& next) -> base::Status {
        EXPECT_FALSE(e.verified_before);
        // Returning without calling next() ends the request here, so the record stays unverified.
        if (refuse_with_message)
          return base::Fail(http::NewBadRequestError("Ask your administrator for an invite."));
        // Set before next(), so the name is stored together with the verified flag; the test
        // checks both at the end.
        e.record->Set("name", "Ann");
        return next();
      },
      {"users"});
  std::string token = *tokens_.NewVerificationToken(*user_);

  Reply refused = Post("/api/collections/users/confirm-verification", {{"token", token}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Json()["message"], "Ask your administrator for an invite.");
  EXPECT_FALSE(Reload(*user_).Verified());

  // A plain error reaches the client as the generic reply; its text stays in the log.
  api_->OnConfirmVerificationRequest().Bind(
      {[](ConfirmVerificationEvent&, const store::Next&) -> base::Status {
         return base::Fail("personal edition allows only one account");
       },
       {},
       -1,
       "plain"});
  // The first hook would still refuse with its own message. Getting the generic text instead shows
  // that the hook bound second ran ahead of it and stopped the chain.
  Reply plain = Post("/api/collections/users/confirm-verification", {{"token", token}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.Json()["message"], http::kBadRequestMessage);
  EXPECT_EQ(plain.body.find("personal edition"), std::string::npos);
  // Without removing this hook by its id, the confirmation below would be refused as well.
  ASSERT_TRUE(api_->OnConfirmVerificationRequest().Unbind("plain"));

  refuse_with_message = false;
  Reply ok = Post("/api/collections/users/confirm-verification", {{"token", token}});
  ASSERT_EQ(ok.status, 204) << ok.body;
  store::Record stored = Reload(*user_);
  EXPECT_TRUE(stored.Verified());
  EXPECT_EQ(stored.GetString("name"), "Ann");
}

TEST_F(AuthApiTest, OAuth2ReachesItsHookAndHasNoProviders) {
  StartServer();
  // With no hook bound, the route itself refuses the request.
  Reply plain =
      Post("/api/collections/users/auth-with-oauth2", {{"provider", "google"}, {"code", "x"}});
  EXPECT_EQ(plain.status, 400);

  std::string seen_provider;
  api_->OnAuthWithOAuth2Request().Bind(
      [&](OAuth2RequestEvent& e, const store::Next&) -> base::Status {
        seen_provider = e.provider;
        // The message is given without a full stop and reaches the client with one, as the
        // comparison below expects.
        return base::Fail(http::NewBadRequestError("OAuth sign-in is not available"));
      },
      {"users"});
  // This body has no code, yet the hook still gets the provider, so it must run before a missing
  // code could end the request.
  Reply refused = Post("/api/collections/users/auth-with-oauth2", {{"provider", "github"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Json()["message"], "OAuth sign-in is not available.");
  EXPECT_EQ(seen_provider, "github");
  // Ann is the one record: a refused OAuth2 sign-in must not create a user.
  EXPECT_EQ(*store_->CountRecords("users"), 1);
}

TEST_F(AuthApiTest, PasswordResetChangesThePasswordAndEndsOldTokens) {
  StartServer();
  std::string old_token = SignIn("ann@example.com", kPassword);
  EXPECT_EQ(Post("/api/collections/users/request-password-reset", {{"email", "nobody@example.com"}})
                .status,
            204);
  EXPECT_TRUE(sink_->messages().empty());
  ASSERT_EQ(
      Post("/api/collections/users/request-password-reset", {{"email", "ann@example.com"}}).status,
      204);
  std::string token = TokenFromLastMail("/confirm-password-reset?t=");
  ASSERT_FALSE(token.empty());

  // This attempt and the next fail validation with a good token, which must stay usable for the
  // successful reset after them.
  Reply mismatch =
      Post("/api/collections/users/confirm-password-reset",
           {{"token", token}, {"password", "new password 1"}, {"passwordConfirm", "other"}});
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.Json()["data"]["passwordConfirm"]["code"], "validation_values_mismatch");
  // Both fields match, so the password rule is the reason for this refusal.
  Reply too_short = Post("/api/collections/users/confirm-password-reset",
                         {{"token", token}, {"password", "short"}, {"passwordConfirm", "short"}});
  EXPECT_EQ(too_short.status, 400) << too_short.body;
  EXPECT_TRUE(too_short.Json()["data"].contains("password")) << too_short.body;

  Reply ok = Post(
      "/api/collections/users/confirm-password-reset",
      {{"token", token}, {"password", "new password 1"}, {"passwordConfirm", "new password 1"}});
  ASSERT_EQ(ok.status, 204) << ok.body;
  // Posted directly because SignIn would record the expected 400 as a failure.
  EXPECT_EQ(Post("/api/collections/users/auth-with-password",
                 {{"identity", "ann@example.com"}, {"password", kPassword}})
                .status,
            400);
  SignIn("ann@example.com", "new password 1");
  EXPECT_EQ(Post("/api/collections/users/auth-refresh", json::object(), old_token).status, 401);
  // The reset token was single-use: the new token key ended it.
  EXPECT_EQ(
      Post(
          "/api/collections/users/confirm-password-reset",
          {{"token", token}, {"password", "new password 2"}, {"passwordConfirm", "new password 2"}})
          .status,
      400);
  // A reset does not verify the address (verification has hooks of its own).
  EXPECT_FALSE(Reload(*user_).Verified());
}

TEST_F(AuthApiTest, EmailChangeMovesTheAddressOnceTheNewOneIsProven) {
  // Collects the key of each request that the limiter is asked about; returning nullopt lets the
  // request through.
  std::vector<std::string> limited;
  AuthDeps deps;
  deps.rate_limit = [&](const std::string& key) -> std::optional<std::chrono::seconds> {
    limited.push_back(key);
    return std::nullopt;
  };
  StartServer(std::move(deps));
  // Occupies the address that one of the refused cases asks for.
  CreateAuthRecord("users", "bob@example.com", kPassword);
  const std::string request = "/api/collections/users/request-email-change";
  const std::string confirm = "/api/collections/users/confirm-email-change";
  std::string token = SignIn("ann@example.com", kPassword);

  EXPECT_EQ(Post(request, {{"newEmail", "ann.new@example.com"}}).status, 401);
  struct Refused {
    json body;
    std::string code;
  };
  // The last case differs from Ann's own address only in letter case and still counts as in use.
  for (const Refused& c : {Refused{json::object(), "validation_required"},
                           Refused{{{"newEmail", "not an address"}}, "validation_is_email"},
                           Refused{{{"newEmail", "bob@example.com"}}, "validation_email_in_use"},
                           Refused{{{"newEmail", "ANN@example.com"}}, "validation_email_in_use"}}) {
    Reply r = Post(request, c.body, token);
    EXPECT_EQ(r.status, 400) << c.body.dump() << r.body;
    EXPECT_EQ(r.Json()["data"]["newEmail"]["code"], c.code) << r.body;
  }
  EXPECT_TRUE(sink_->messages().empty());

  ASSERT_EQ(Post(request, {{"newEmail", "ann.new@example.com"}}, token).status, 204);
  ASSERT_EQ(sink_->messages().size(), 1u);
  EXPECT_EQ(sink_->messages().back().rcpt_to, std::vector<std::string>{"ann.new@example.com"});
  // This link carries the token as the last part of the path, not in a "t" query value as the
  // verification link does.
  std::string change = TokenFromLastMail("/_/#/auth/confirm-email-change/");
  ASSERT_FALSE(change.empty());
  EXPECT_EQ(Reload(*user_).Email(), "ann@example.com");  // nothing changes before the confirm
  // Keys are built as route, collection and client address, joined by colons. No request was made
  // since the accepted one, so the last key is its own.
  EXPECT_EQ(limited.back(), "request-email-change:users:127.0.0.1");

  Reply wrong_password = Post(confirm, {{"token", change}, {"password", "not the password"}});
  EXPECT_EQ(wrong_password.status, 400);
  EXPECT_TRUE(wrong_password.Json()["data"].contains("password")) << wrong_password.body;
  Reply bad_token = Post(confirm, {{"token", change + "x"}, {"password", kPassword}});
  EXPECT_EQ(bad_token.status, 400);
  EXPECT_EQ(bad_token.Json()["message"], "Invalid or expired token.");
  // The token and password are right, but the token belongs to users and is not taken by another
  // collection's route.
  EXPECT_EQ(Post("/api/collections/_superusers/confirm-email-change",
                 {{"token", change}, {"password", kPassword}})
                .status,
            400);
  EXPECT_EQ(Reload(*user_).Email(), "ann@example.com");

  ASSERT_EQ(Post(confirm, {{"token", change}, {"password", kPassword}}).status, 204);
  EXPECT_EQ(limited.back(), "confirm-email-change:users:127.0.0.1");
  store::Record moved = Reload(*user_);
  EXPECT_EQ(moved.Email(), "ann.new@example.com");
  // Opening the link proves the new address, so a user who was unverified before becomes verified
  // with the move.
  EXPECT_TRUE(moved.Verified());
  // user_ still holds the token key from SetUp, which makes it the old value to compare with.
  EXPECT_NE(moved.TokenKey(), user_->TokenKey());
  // The old sessions and the change token itself ended with the token key.
  EXPECT_EQ(Post("/api/collections/users/auth-refresh", json::object(), token).status, 401);
  EXPECT_EQ(Post(confirm, {{"token", change}, {"password", kPassword}}).status, 400);
  SignIn("ann.new@example.com", kPassword);
}

// A change token holds only for its record as it was, its type and its lifetime.
TEST_F(AuthApiTest, AnEmailChangeTokenEndsWithItsRecordsStateOrItsTime) {
  StartServer();
  const std::string confirm = "/api/collections/users/confirm-email-change";
  struct Case {
    const char* name;
    std::function<std::string()> token;  // makes the token, then changes what it depends on
  };
  const Case cases[] = {
      {"expired",
       [&] {
         std::string t = *tokens_.NewEmailChangeToken(*user_, "x1@example.com");
         // Checked first for two reasons: it proves the token was good, and it gets the token
         // remembered, so the refusal later tests that path too.
         EXPECT_TRUE(tokens_.FindEmailChange(*store_, t));
         clock_.Advance(
             std::chrono::seconds(user_->collection().auth.email_change_token_duration + 1));
         return t;
       }},
      {"another type", [&] { return *tokens_.NewVerificationToken(*user_); }},
      {"the address changed meanwhile",
       [&] {
         std::string t = *tokens_.NewEmailChangeToken(*user_, "x2@example.com");
         EXPECT_TRUE(tokens_.FindEmailChange(*store_, t));
         store::Record r = Reload(*user_);
         r.Set("email", "ann.other@example.com");
         EXPECT_TRUE(store_->Save(r));
         return t;
       }},
      {"a new token key",
       [&] {
         std::string t = *tokens_.NewEmailChangeToken(*user_, "x3@example.com");
         EXPECT_TRUE(tokens_.FindEmailChange(*store_, t));
         store::Record r = Reload(*user_);
         r.RefreshTokenKey();
         EXPECT_TRUE(store_->Save(r));
         return t;
       }},
  };
  for (const Case& c : cases) {
    // Earlier cases change the email and the token key. Without a fresh copy, the next token would
    // be made from an outdated record and refused for the wrong reason.
    user_.emplace(Reload(*user_));
    std::string token = c.token();
    // The change tokens passed a check while they held: the remembered check ends them too.
    Reply r = Post(confirm, {{"token", token}, {"password", kPassword}});
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.Json()["message"], "Invalid or expired token.") << c.name;
    EXPECT_FALSE(Reload(*user_).Verified()) << c.name;
  }
  // The general call has no parameter for the new address, which NewEmailChangeToken takes as its
  // second argument, so it must fail for this type.
  EXPECT_FALSE(tokens_.NewToken(*user_, TokenType::kEmailChange));
}

TEST_F(AuthApiTest, RateLimitedRoutesAnswer429WithRetryAfter) {
  AuthDeps deps;
  int calls = 0;
  std::string last_key;
  deps.rate_limit = [&](const std::string& key) -> std::optional<std::chrono::seconds> {
    last_key = key;
    // Calls 1 and 2 pass, and the third is told to wait 30 seconds, which must come back as the
    // Retry-After header.
    if (++calls > 2) return std::chrono::seconds(30);
    return std::nullopt;
  };
  StartServer(std::move(deps));
  json bad = {{"identity", "ann@example.com"}, {"password", "wrong-password"}};
  EXPECT_EQ(Post("/api/collections/users/auth-with-password", bad).status, 400);
  EXPECT_EQ(Post("/api/collections/users/auth-with-password", bad).status, 400);
  // The key ignores the case of the collection name.
  Reply limited = Post("/api/collections/USERS/auth-with-password",
                       {{"identity", "ann@example.com"}, {"password", kPassword}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers.Get("Retry-After").value_or(""), "30");
  // The third request has the right password, so a missing token shows that the limit stops the
  // request before it signs in.
  EXPECT_FALSE(limited.Json().contains("token"));
  EXPECT_EQ(last_key, "auth-with-password:users:127.0.0.1");
}

TEST_F(AuthApiTest, ServerCodeSendsVerificationMailAndSeesFailures) {
  StartServer();
  // Called as server code would, without an HTTP request, so the result is the returned status
  // itself.
  ASSERT_TRUE(api_->SendVerificationMail(base::Context::Background(), *user_));
  EXPECT_FALSE(TokenFromLastMail("/confirm-email?t=").empty());

  // A mail server that is gone: the failure comes back, and the route reports it.
  sink_.reset();
  EXPECT_FALSE(api_->SendVerificationMail(base::Context::Background(), *user_));
  // A failed delivery is reported as 500, unlike an unknown address, which gets a quiet 204.
  EXPECT_EQ(
      Post("/api/collections/users/request-verification", {{"email", "ann@example.com"}}).status,
      500);
}

// Tests the middleware apart from the auth routes: it serves a small router of its own and does
// not call StartServer.
TEST_F(AuthApiTest, MiddlewareRequiresTheRightKindOfCaller) {
  auto root = CreateAuthRecord("_superusers", "root@example.com", kPassword);
  http::Router router;
  router.Use(LoadAuth(*store_, tokens_));
  auto who = [](http::Event& e) {
    // The record is null for a caller who is not signed in, which the handler reports as an empty
    // id.
    const store::Record* r = AuthRecord(e);
    return e.JSON(200, json{{"id", r ? r->Id() : ""}, {"superuser", IsSuperuser(e)}});
  };
  router.GET("/any", who);
  router.GET("/users-only", who).Use(RequireAuth({"users"}));
  router.GET("/superusers-only", who).Use(RequireSuperuser());
  Serve(router);
  std::string user = *tokens_.NewAuthToken(*user_), su = *tokens_.NewAuthToken(root);

  EXPECT_EQ(Call("GET", "/any").Json()["id"], "");
  // A bad token is no error on an open route; the caller is simply treated as not signed in.
  EXPECT_EQ(Call("GET", "/any", "", "bad").Json()["id"], "");
  EXPECT_EQ(Call("GET", "/any", "", user).Json()["id"], user_->Id());
  EXPECT_EQ(Call("GET", "/any", "", su).Json()["superuser"], true);
  EXPECT_EQ(Call("GET", "/users-only").status, 401);
  EXPECT_EQ(Call("GET", "/users-only", "", user).status, 200);
  // The two guards differ: RequireAuth answers 403 to a signed-in caller of the wrong collection,
  // while RequireSuperuser answers 401 to an ordinary user.
  EXPECT_EQ(Call("GET", "/users-only", "", su).status, 403);
  EXPECT_EQ(Call("GET", "/superusers-only", "", user).status, 401);
  EXPECT_EQ(Call("GET", "/superusers-only", "", su).status, 200);
}

// The identity is made once while the signed-in record is unchanged; every change to it, and
// only the record's own, shows in the next request's identity and rule data.
TEST_F(AuthApiTest, TheIdentityFollowsEveryChangeOfItsRecord) {
  http::Router router;
  router.Use(LoadAuth(*store_, tokens_));
  // Reports the flag from both views of the caller, the rule data and the record, so a change that
  // reached one but not the other would show.
  router.GET("/me", [](http::Event& e) {
    const nlohmann::json* rule = AuthRuleJson(e);
    const store::Record* r = AuthRecord(e);
    return e.JSON(200, json{{"rule", rule ? rule->value("emailVisibility", false) : false},
                            {"record", r ? r->GetBool("emailVisibility") : false},
                            {"hidden_key", rule ? rule->contains("tokenKey") : false}});
  });
  Serve(router);
  std::string token = *tokens_.NewAuthToken(*user_);
  // The second round is meant to meet the identity kept from the first and must give the same
  // answers.
  for (int i = 0; i < 2; ++i) {
    auto me = Call("GET", "/me", "", token).Json();
    EXPECT_EQ(me["rule"], false);
    EXPECT_EQ(me["record"], false);
    // The rule data does contain tokenKey, although the sign-in reply leaves it out, so it must
    // not be sent to clients as it is.
    EXPECT_EQ(me["hidden_key"], true);
  }
  // A separate copy is changed and saved, so the server can learn of the change only through the
  // store.
  auto user = store_->FindRecordById(user_->CollectionName(), user_->Id());
  ASSERT_TRUE(user);
  user->Set("emailVisibility", true);
  ASSERT_TRUE(store_->Save(*user));
  // The same token is used again: this save must change what the identity shows without ending the
  // session.
  auto me = Call("GET", "/me", "", token).Json();
  EXPECT_EQ(me["rule"], true);
  EXPECT_EQ(me["record"], true);
}

}  // namespace
}  // namespace tallowfen::framework::auth::testing
