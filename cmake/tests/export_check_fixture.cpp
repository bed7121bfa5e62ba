// A shared library built as the deliverables are (hidden visibility) that exports, besides its
// own API in fixture::own, one foreign symbol of each kind a leak can take: a function, data,
// weak definitions of an inline function and of a template, a class's vtable and typeinfo, a
// GNU unique static of an inline function, and a C name.
#define FIXTURE_API __attribute__((visibility("default")))

namespace other {

FIXTURE_API int strong_function() { return 1; }

FIXTURE_API extern int data;
int data = 3;

// `used`: an optimised build would otherwise fold the one call and emit no copy to export.
FIXTURE_API __attribute__((noinline, used)) inline int weak_function(int x) { return x + 1; }

template <class T>
FIXTURE_API __attribute__((noinline)) T weak_template(T x) {
  return x;
}

struct FIXTURE_API Polymorphic {
  virtual ~Polymorphic();
};
Polymorphic::~Polymorphic() = default;

FIXTURE_API inline int& unique_counter() {
  static int counter = 0;
  return counter;
}

}  // namespace other

extern "C" FIXTURE_API int leaked_c_symbol() { return 4; }

namespace fixture::own {

FIXTURE_API int answer() {
  return other::weak_function(1) + other::weak_template(2) + ++other::unique_counter();
}

}  // namespace fixture::own
