#pragma once

// One callable made of several lambdas, for std::visit over the tray's entry kinds.
namespace quorvane::ui {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregate templates (clang before 17).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace quorvane::ui
