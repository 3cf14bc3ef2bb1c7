#pragma once
// QLineEditAction: a line edit with an image button drawn inside its right
// edge (the search field, the fields that add entries to the settings
// window's lists, and the list rows). The button shows while the mouse is
// inside the field, or always with `always_show`: the kind's normal image
// while the mouse is over the button, its hover image elsewhere in the
// field. Over the button the cursor is the arrow, elsewhere the I-beam.
//
// - clicked() is emitted for a release over the button of a field that has
//   the focus; the context menu is suppressed there too. Every other click
//   is the line edit's.
// - Return and Enter emit returnPressed() and nothing else: no
//   editingFinished(), and the key does not reach the dialog's default
//   button.
// - Kind -1 (what forms create) has no button and never changes its
//   cursor; the window sets the kind afterwards with setKind().
// GUI thread only.
#include <QLineEdit>
#include <QRect>

class QLineEditAction : public QLineEdit {
    Q_OBJECT
public:
    explicit QLineEditAction(QWidget *parent = nullptr, int kind = -1);

    void setKind(int kind);
    int kind() const { return m_kind; }
    // Recomputes the button rectangle; whether the mouse cursor is over it
    // (edges included). Always false without a button.
    bool over_button();
    // The button's rectangle in widget coordinates, edges included; empty
    // without a button.
    QRect button_rect() const { return m_rect; }

    // Draws the button also while the mouse is outside the field.
    bool always_show = false;

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void update_rect();
    void leave_button();

    int m_kind;
    bool m_over = false;
    bool m_inside = false;
    QRect m_rect;
};
