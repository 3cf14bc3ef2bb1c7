#pragma once
// QtUtils::TranslationStatus: the window a capture-mode snapshot opens. It
// owns a translation collector into which the snapshot records the sources
// found on screen with their rectangles in the snapshot image, shows the
// image, the sources with their state, the texts no translate call
// produced, the recording header and the collector's messages, highlights a
// selected source in the image and saves everything as one zip
// ("translation_sources.xml" deflated, "translation_sources_image.png"
// stored, no dates).
//
// Guarantees: main thread only. Source and translation texts are shown as
// plain text, never as markup. A save writes a temporary file in the target
// folder (created exclusively, never through a link) and renames it over the
// target only when the whole archive was written, so a failed save keeps the
// earlier file and leaves no partial one; a target outside any folder (an
// empty directory from "Save &All") is refused with the error box.
#include <mirn-rpt/app/translation_recorder.h>
#include <mirn-rpt/core/netbuf.h>

#include <QDialog>
#include <QMap>
#include <QModelIndex>
#include <QPixmap>
#include <QPointer>
#include <QStringList>

#include <string>

class QAbstractItemModel;
class QAbstractItemView;
class QDockWidget;
class QHBoxLayout;
class QHeaderView;
class QItemSelection;
class QLabel;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTableWidget;
class QTableWidgetItem;
class QVBoxLayout;
class QAction;

// The window's form, built in code.
struct Ui_QtUtilsTrStatus {
    QVBoxLayout *vboxLayout;
    QSplitter *splitter_2;
    QSplitter *splitter;
    QWidget *layoutWidget;
    QVBoxLayout *vboxLayout1;
    QTableWidget *trList;
    QTableWidget *trGeneric;
    QScrollArea *scrollArea;
    QWidget *scrollAreaWidgetContents;
    QVBoxLayout *vboxLayout2;
    QLabel *image;
    QPlainTextEdit *status;
    QHBoxLayout *hboxLayout;
    QPushButton *newTranslation;
    QPushButton *saveAll;
    QPushButton *saveDump;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

namespace QtUtils {

class TranslationRecorder;
struct translation_call;

class TranslationStatus : public QDialog {
    Q_OBJECT
public:
    using calls_t = QMap<QString, translation_call *>;
    using imagepos_t = mirn::translation_recorder::imagepos;

    explicit TranslationStatus(TranslationRecorder *owner);
    ~TranslationStatus() override;

    void do_qt_snapshot(QWidget *widget, calls_t *calls);
    void do_dummy_snapshot(const QPixmap &image, calls_t *calls, const QStringList &texts);
    void snapshot(const QString &text, const imagepos_t &position);
    void correctSnapshot();
    void qt_snapshot(QObject *object, QAbstractItemView *view, imagepos_t &position);
    void qt_snapshot(QHeaderView *header);
    void qt_snapshot(QAbstractItemModel *model, const QModelIndex &parent, QAbstractItemView *view,
                     const imagepos_t &position);
    imagepos_t imagepos(QWidget *widget, const imagepos_t &parent) const;
    imagepos_t imagepos(const imagepos_t &parent, QMenu *menu, QAction *action) const;
    imagepos_t imagepos(const imagepos_t &parent, QMenuBar *menubar) const;
    imagepos_t imagepos(QDockWidget *dock) const;
    imagepos_t imagepos(QAbstractItemView *view, const QModelIndex &index) const;
    static bool is_window(QWidget *widget);

    void update_visual();
    void add_row(QTableWidget *table, const std::string &name, const std::string *value);

    Ui_QtUtilsTrStatus ui;
    mirn::translation_recorder collector;
    mirn::netbuf xml;
    QPixmap snapshot_image;
    calls_t *matching_calls = nullptr;
    QPointer<QWidget> overlay;
    QPointer<QWidget> snapshot_root;
    QStringList unmatched;
    int title_height = 0;
    QPointer<TranslationRecorder> owner_recorder;

public slots:
    void itemChanged(QTableWidgetItem *item);
    void itemDoubleClicked(QTableWidgetItem *item);
    void selectionChanged(const QItemSelection &selected, const QItemSelection &deselected);
    void on_saveDump_clicked();
    void on_saveAll_clicked();
    void saveAll(QString directory);
    void saveData(QString fileName);
};

// The zip bytes of a translation-source archive: the XML deflated, the PNG
// (when not empty) stored, entries without dates. False when minizip fails.
bool translationSourcesZip(std::string &out, const mirn::netbuf &xml, const QByteArray &png);
// Writes the bytes to the path through a temporary file in its folder and a
// rename; false (nothing left behind, an existing file kept) on failure.
bool replaceFileSafely(const std::string &path, const std::string &bytes);

} // namespace QtUtils
