// A visitor made of lambdas: `std::visit(Overload{[](const A&) {...}, ...}, v)`.
#pragma once

namespace morvel {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace morvel
