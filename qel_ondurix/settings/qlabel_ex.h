#pragma once
// QLabelEx: a clickable label showing the normal image of its kind and the
// hover image while the mouse is over it (the help icons of the settings
// window). A negative kind shows no image; the label is then a plain label
// that still emits clicked(). Every release of a mouse button over it
// emits clicked(), wherever the press was. GUI thread only.
#include <QLabel>

class QLabelEx : public QLabel {
    Q_OBJECT
public:
    explicit QLabelEx(QWidget *parent = nullptr, int type = -1);
    // Shows the kind's normal image and repaints.
    void setType(int type);
    int type() const { return m_type; }

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    int m_type;
};
