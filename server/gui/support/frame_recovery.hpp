#pragma once

namespace zelvane {

// Marks the GUI's stacks at a point of a frame (just after a window began). When drawing throws
// past that point, recover() closes every scope opened since: deeper windows, child windows, popups
// and tooltips, then the tables, tab bars, tree nodes, groups, identifiers, colours, style values,
// fonts and disabled blocks of the window itself, so the frame can end normally.
class FrameScope {
public:
    FrameScope();
    void recover() const;

private:
    int window_depth_;
};

}  // namespace zelvane
