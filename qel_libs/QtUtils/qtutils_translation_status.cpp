/*
 * Photographs a window, finds out which recorded translate calls produced the texts visible in it,
 * and saves those sources with the picture as a zip archive. A snapshot first fixes the picture
 * and the title strip height, then walks the object tree, passing each text with its rectangle to
 * snapshot, which matches it against the recorder's calls and feeds the collector. Only after the
 * walk does update_visual finish the collector into XML and fill the tables. Saving packs that XML
 * and the PNG in memory and replaces the target file by a rename. The window frees itself once it
 * is closed or saved.
 */
#include <QtUtils/qtutils_translation_status.h>

#include <QtUtils/qtutils_translation_call.h>
#include <QtUtils/qtutils_translation_recorder.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/app/app_fs.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/files.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QCoreApplication>
#include <QStringList>
#include <QComboBox>
#include <QDockWidget>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QPainter>
#include <QStatusBar>
#include <QTabBar>
#include <QTableView>
#include <QTextEdit>
#include <QToolBar>
#include <QTreeView>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelection>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <minizip/zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>

// Builds the widget tree by hand: tables on the left, picture on the right, message log below,
// buttons at the bottom. Every widget and layout ends up owned by the dialog through its parent,
// so nothing here is deleted explicitly.
void Ui_QtUtilsTrStatus::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName("QtUtilsTrStatus");
    dialog->resize(840, 529);
    vboxLayout = new QVBoxLayout(dialog);
    vboxLayout->setObjectName("vboxLayout");
    splitter_2 = new QSplitter(dialog);
    splitter_2->setObjectName("splitter_2");
    splitter_2->setOrientation(Qt::Vertical);
    splitter = new QSplitter(splitter_2);
    splitter->setObjectName("splitter");
    QSizePolicy expanding(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Only the upper part has a vertical stretch, so extra height goes to the tables and the
    // picture rather than to the log.
    expanding.setVerticalStretch(1);
    splitter->setSizePolicy(expanding);
    splitter->setOrientation(Qt::Horizontal);
    layoutWidget = new QWidget(splitter);
    layoutWidget->setObjectName("layoutWidget");
    vboxLayout1 = new QVBoxLayout(layoutWidget);
    vboxLayout1->setObjectName("vboxLayout1");
    vboxLayout1->setContentsMargins(0, 0, 0, 0);
    trList = new QTableWidget(layoutWidget);
    trList->setObjectName("trList");
    trList->setColumnCount(7);
    trList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    trList->setAlternatingRowColors(true);
    trList->setSelectionMode(QAbstractItemView::SingleSelection);
    trList->setSelectionBehavior(QAbstractItemView::SelectRows);
    trList->setShowGrid(true);
    vboxLayout1->addWidget(trList);
    trGeneric = new QTableWidget(layoutWidget);
    trGeneric->setObjectName("trGeneric");
    trGeneric->setColumnCount(2);
    trGeneric->setEditTriggers(QAbstractItemView::DoubleClicked);
    trGeneric->setAlternatingRowColors(true);
    trGeneric->setSelectionMode(QAbstractItemView::SingleSelection);
    trGeneric->setSelectionBehavior(QAbstractItemView::SelectRows);
    trGeneric->setShowGrid(true);
    vboxLayout1->addWidget(trGeneric);
    splitter->addWidget(layoutWidget);
    scrollArea = new QScrollArea(splitter);
    scrollArea->setObjectName("scrollArea");
    QSizePolicy wide(QSizePolicy::Preferred, QSizePolicy::Preferred);
    wide.setHorizontalStretch(2);
    scrollArea->setSizePolicy(wide);
    scrollArea->setWidgetResizable(true);
    // Created without a parent; setWidget below hands it over to the scroll area.
    scrollAreaWidgetContents = new QWidget();
    scrollAreaWidgetContents->setObjectName("scrollAreaWidgetContents");
    scrollAreaWidgetContents->setGeometry(QRect(0, 0, 558, 270));
    vboxLayout2 = new QVBoxLayout(scrollAreaWidgetContents);
    vboxLayout2->setObjectName("vboxLayout2");
    image = new QLabel(scrollAreaWidgetContents);
    image->setObjectName("image");
    // The top left alignment keeps picture pixel (0, 0) at the label's origin. The selection
    // overlay is placed in label coordinates using picture coordinates, so a centred picture would
    // put it in the wrong spot.
    image->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    vboxLayout2->addWidget(image);
    scrollArea->setWidget(scrollAreaWidgetContents);
    splitter->addWidget(scrollArea);
    splitter_2->addWidget(splitter);
    status = new QPlainTextEdit(splitter_2);
    status->setObjectName("status");
    splitter_2->addWidget(status);
    vboxLayout->addWidget(splitter_2);
    hboxLayout = new QHBoxLayout();
    hboxLayout->setObjectName("hboxLayout");
    // The expanding spacer pushes the buttons to the right edge.
    hboxLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    newTranslation = new QPushButton(dialog);
    newTranslation->setObjectName("newTranslation");
    hboxLayout->addWidget(newTranslation);
    saveAll = new QPushButton(dialog);
    saveAll->setObjectName("saveAll");
    hboxLayout->addWidget(saveAll);
    saveDump = new QPushButton(dialog);
    saveDump->setObjectName("saveDump");
    saveDump->setDefault(true);
    hboxLayout->addWidget(saveDump);
    vboxLayout->addLayout(hboxLayout);
    retranslateUi(dialog);
    // Connects slots named on_<object name>_<signal>, so it has to come after the names are set.
    // Renaming saveDump or saveAll would cut off on_saveDump_clicked or on_saveAll_clicked without
    // a compile error.
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_QtUtilsTrStatus::retranslateUi(QDialog *dialog)
{
    // While the recorder is installed, these labels pass through it like any other text and become
    // recorded calls too.
    auto tr = [](const char *text) { return QCoreApplication::translate("QtUtilsTrStatus", text); };
    dialog->setWindowTitle(tr("Translation status"));
    // The order must match the cells written by update_visual: the source text in column 0, then
    // the six entries of its cells array.
    trList->setHorizontalHeaderLabels(
        {tr("CString"), tr("Status"), tr("Output"), tr("Context"), tr("For translator"), tr("Comment"), tr("Alias")});
    trGeneric->setHorizontalHeaderLabels({tr("Name"), tr("Value")});
    newTranslation->setText(tr("New From Clipboard"));
    saveAll->setText(tr("Save &All"));
    saveDump->setText(tr("&Save"));
}

namespace QtUtils {

namespace {

const char *const image_file = "translation_sources_image.png";

// minizip's file functions over one growing string: the archive is built in
// memory and written to disk in one step.
struct memory_zip {
    std::string bytes;
    uint64_t position = 0;
    bool failed = false;

    // The opaque pointer doubles as the stream handle, since there is only one stream; a null
    // handle would mean a failed open to minizip.
    static voidpf open(voidpf opaque, const void *, int) { return opaque; }
    static uLong write(voidpf opaque, voidpf, const void *data, uLong size)
    {
        auto *z = static_cast<memory_zip *>(opaque);
        // The string grows only when the write reaches past its end; otherwise bytes are
        // overwritten in place. minizip depends on this when it goes back to fill in an entry's
        // checksum and sizes. With 30 bytes stored, writing 4 bytes at position 14 leaves the
        // length at 30 and the position at 18.
        if (z->position + size > z->bytes.size())
            z->bytes.resize(z->position + size);
        std::memcpy(&z->bytes[z->position], data, size);
        z->position += size;
        return size;
    }
    static uLong read(voidpf opaque, voidpf, void *data, uLong size)
    {
        auto *z = static_cast<memory_zip *>(opaque);
        // A position at or behind the end leaves nothing to read, and the short count returned
        // tells minizip so.
        const uint64_t left = z->position < z->bytes.size() ? z->bytes.size() - z->position : 0;
        const uLong n = uLong(std::min<uint64_t>(left, size));
        std::memcpy(data, z->bytes.data() + z->position, n);
        z->position += n;
        return n;
    }
    static ZPOS64_T tell(voidpf opaque, voidpf) { return static_cast<memory_zip *>(opaque)->position; }
    static long seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin)
    {
        auto *z = static_cast<memory_zip *>(opaque);
        const uint64_t base = origin == ZLIB_FILEFUNC_SEEK_CUR ? z->position
                            : origin == ZLIB_FILEFUNC_SEEK_END ? z->bytes.size()
                                                               : 0;
        // The position may lie behind the end; a later write then fills the gap with zero bytes
        // through resize.
        z->position = base + offset;
        return 0;
    }
    // Nothing to release: the string belongs to the caller, who takes it after zipClose.
    static int close(voidpf, voidpf) { return 0; }
    static int error(voidpf opaque, voidpf) { return static_cast<memory_zip *>(opaque)->failed ? -1 : 0; }
};

bool add_entry(zipFile zip, const char *name, const char *data, std::size_t size, int method)
{
    // No file information: the entry's date and time stay zero.
    if (zipOpenNewFileInZip(zip, name, nullptr, nullptr, 0, nullptr, 0, nullptr, method,
                            method == 0 ? 0 : Z_DEFAULT_COMPRESSION) != ZIP_OK)
        return false;
    // The result is held back so that the entry is closed even when writing failed. An empty entry
    // skips the write altogether.
    const bool written = size == 0 || zipWriteInFileInZip(zip, data, unsigned(size)) == ZIP_OK;
    return zipCloseFileInZip(zip) == ZIP_OK && written;
}

QString plain(const std::string &text) { return fromUtf8(text); }

QTableWidgetItem *plain_item(const QString &text)
{
    // Table items never interpret their text as markup.
    return new QTableWidgetItem(text);
}

bool intersects_image(const TranslationStatus::imagepos_t &p, const QPixmap &image)
{
    // One shared pixel is enough. In a picture 100 wide, a rectangle starting at x = 99 counts and
    // one starting at x = 100 does not. A null picture has an empty rectangle, so nothing
    // intersects it.
    return QRect(p.x, p.y, p.w, p.h).intersects(image.rect());
}

TranslationStatus::imagepos_t placed(const QPoint &top_left, int w, int h)
{
    return {image_file, top_left.x(), top_left.y(), w, h};
}

} // namespace

// Packs the XML, and the picture if there is one, into a zip held in memory. The output string is
// assigned only on full success and keeps its old value otherwise.
bool translationSourcesZip(std::string &out, const mirn::netbuf &xml, const QByteArray &png)
{
    memory_zip target;
    zlib_filefunc64_def funcs{};
    funcs.zopen64_file = &memory_zip::open;
    funcs.zread_file = &memory_zip::read;
    funcs.zwrite_file = &memory_zip::write;
    funcs.ztell64_file = &memory_zip::tell;
    funcs.zseek64_file = &memory_zip::seek;
    funcs.zclose_file = &memory_zip::close;
    funcs.zerror_file = &memory_zip::error;
    funcs.opaque = &target;
    // The name is only a label here, because the open callback ignores it and returns the memory
    // target.
    zipFile zip = zipOpen2_64("translation_sources.zip", APPEND_STATUS_CREATE, nullptr, &funcs);
    if (zip == nullptr)
        return false;
    const std::string document = xml.to_string();
    bool ok = add_entry(zip, "translation_sources.xml", document.data(), document.size(), Z_DEFLATED);
    // Stored without compression, as PNG data is already compressed.
    if (ok && !png.isEmpty())
        ok = add_entry(zip, image_file, png.constData(), std::size_t(png.size()), 0);
    // zipClose stands first in the condition so that it runs after a failed entry as well; it
    // writes the central directory and frees the handle. The bytes are complete only after it,
    // hence the move comes later.
    ok = zipClose(zip, nullptr) == ZIP_OK && ok;
    if (ok)
        out = std::move(target.bytes);
    return ok;
}

// Writes the bytes to a temporary file and renames it over the target, so a reader sees either the
// old file or the complete new one. Every failure after the temporary file is created removes it
// and leaves the target as it was.
bool replaceFileSafely(const std::string &path, const std::string &bytes)
{
    const auto slash = path.rfind('/');
    // The path needs a folder and a file name: "a.zip", "/a.zip" and "/tmp/" are all turned down.
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size())
        return false;
    const std::string folder = path.substr(0, slash);
    std::random_device random;
    // The temporary file sits in the target's folder because rename works only within one file
    // system.
    const std::string temp = folder + "/.translation_src_" + std::to_string(random()) + ".tmp";
    // O_EXCL makes the open fail if the name is already taken, so an existing file is never
    // written into.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the data, so the loop continues from done. Zero or an
        // error ends it, and the length check below turns that into a failure.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    // Some file systems report a write error only on close, so its result decides along with the
    // byte count.
    const bool closed = ::close(fd) == 0;
    // The order matters: rename is reached only when all bytes are written and the close
    // succeeded.
    if (done != bytes.size() || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Creates a parentless window that must live on the heap, because closing it deletes it. The owner
// may be null; the collector then keeps its own header and contexts, and no save signal is
// connected.
TranslationStatus::TranslationStatus(TranslationRecorder *owner)
    : QDialog(nullptr), collector(true), owner_recorder(owner)
{
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    setAttribute(Qt::WA_DeleteOnClose);
    ui.setupUi(this);
    if (owner != nullptr) {
        // Only the header part of the collector is assigned; its contexts are copied separately
        // and whatever else it holds is left alone.
        static_cast<mirn::translation_recorder::header &>(collector) = owner->header;
        collector.contexts = owner->contexts;
    }
    // A child of the picture label, so it scrolls along with the picture and shares its
    // coordinates.
    overlay = new QWidget(ui.image);
    overlay->setObjectName("overlay");
    overlay->hide();
    connect(ui.trList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TranslationStatus::selectionChanged);
    connect(ui.trList, &QTableWidget::itemDoubleClicked, this, &TranslationStatus::itemDoubleClicked);
    connect(ui.trGeneric, &QTableWidget::itemChanged, this, &TranslationStatus::itemChanged);
    if (owner != nullptr)
        connect(owner, &TranslationRecorder::save, this, &TranslationStatus::saveAll);
}

TranslationStatus::~TranslationStatus() = default;

bool TranslationStatus::is_window(QWidget *widget)
{
    return widget != nullptr && (widget->inherits("QMainWindow") || widget->inherits("QDialog"));
}

void TranslationStatus::add_row(QTableWidget *table, const std::string &name, const std::string *value)
{
    const int row = table->rowCount();
    table->insertRow(row);
    table->setItem(row, 0, plain_item(plain(name)));
    table->setItem(row, 1, plain_item(value ? plain(*value) : QString()));
}

// Finishes the collector and shows the result. It has to run after the last snapshot call, since
// sources recorded later would be missing from both the XML and the table. Rows are appended
// without clearing the tables, so it is meant to run once per window.
void TranslationStatus::update_visual()
{
    std::vector<std::string> messages;
    std::vector<mirn::translation_recorder::source> sources;
    // The finished XML stays in the member, because saveData packs it later without asking the
    // collector again.
    xml.clear();
    collector.finish(xml, &messages, &sources);
    QStringList lines;
    for (const auto &m : messages)
        lines << plain(m);
    ui.status->setPlainText(lines.join("\n"));
    for (const auto &s : sources) {
        const int row = ui.trList->rowCount();
        ui.trList->insertRow(row);
        const bool has_place = !s.image.file.empty();
        auto *first = plain_item(plain(s.cString));
        // Column 0 carries what selectionChanged needs: the rectangle and the overlay style. A
        // source without a place gets the whole picture in red instead of its own rectangle in
        // green.
        first->setData(Qt::UserRole, has_place ? QRect(s.image.x, s.image.y, s.image.w, s.image.h)
                                               : snapshot_image.rect());
        first->setData(Qt::UserRole + 1, has_place ? "background: rgb(0,255,0,64);" : "background: rgb(255,0,0,64);");
        ui.trList->setItem(row, 0, first);
        const QString cells[] = {has_place ? "Ok" : "No image", plain(s.output), plain(s.context),
                                 plain(s.forTranslator), plain(s.comment), plain(s.alias)};
        for (int c = 0; c < 6; ++c)
            ui.trList->setItem(row, c + 1, plain_item(cells[c]));
    }
    // These rows get no rectangle or style, so selecting one shows no overlay.
    for (const QString &text : unmatched) {
        const int row = ui.trList->rowCount();
        ui.trList->insertRow(row);
        ui.trList->setItem(row, 0, plain_item(text));
        ui.trList->setItem(row, 1, plain_item("Not translatable"));
    }
    const std::pair<const char *, const std::string *> header[] = {
        {"module_name", &collector.module_name}, {"program_name", &collector.program_name},
        {"plugin_name", &collector.plugin_name}, {"version", &collector.version},
        {"platform", &collector.platform},       {"translation_version", &collector.translation_version}};
    for (const auto &h : header)
        add_row(ui.trGeneric, h.first, h.second);
    ui.image->setPixmap(snapshot_image);
    showMaximized();
}

void TranslationStatus::selectionChanged(const QItemSelection &, const QItemSelection &)
{
    // Hidden first, so each early return below leaves no mark from the previous selection.
    overlay->hide();
    const QModelIndexList selected = ui.trList->selectionModel()->selectedIndexes();
    if (selected.isEmpty())
        return;
    // The selected index can lie in another column, while the rectangle and the style are stored
    // in column 0 only.
    const QModelIndex first = selected.front().sibling(selected.front().row(), 0);
    const QVariant rect = first.data(Qt::UserRole);
    const QVariant style = first.data(Qt::UserRole + 1);
    if (!rect.isValid() || !style.isValid())
        return;
    overlay->setGeometry(rect.toRect());
    overlay->setStyleSheet(style.toString());
    overlay->show();
    overlay->raise();
}

void TranslationStatus::itemDoubleClicked(QTableWidgetItem *)
{
    QMenu menu(QCoreApplication::translate("QtUtils::TranslationStatus", "Delete"), this);
    menu.addAction(QCoreApplication::translate("QtUtils::TranslationStatus", "&Delete Item"));
    menu.addAction(QCoreApplication::translate("QtUtils::TranslationStatus", "&Image from clipboard"));
    menu.exec(menu.pos());
}

void TranslationStatus::itemChanged(QTableWidgetItem *item)
{
    // Only a cell naming a header string through its user value edits it;
    // the header rows carry none, so an edit stays in the table.
    if (item == nullptr || !item->data(Qt::UserRole).isValid())
        return;
}

void TranslationStatus::on_saveDump_clicked()
{
    if (collector.empty()) {
        // Deferred to the event loop, because this code still runs inside a click handler of the
        // object being deleted.
        deleteLater();
        return;
    }
    QString proposed = lastSavedTranslations();
    if (proposed.isEmpty()) {
        std::string desktop;
        try {
            // If the desktop folder cannot be found, the proposal starts with an empty folder and
            // the user picks the place in the dialog.
            desktop = mirn::desktop_dir();
        } catch (...) {
        }
        proposed = fromUtf8(desktop) + "/translation_sources.zip";
    }
    const QString chosen =
        QFileDialog::getSaveFileName(this, "Save translation sources", proposed, "ZIP files (*.zip)");
    if (chosen.isEmpty())
        return;
    // Remembered before the save is tried, so a failed attempt also sets the folder for the next
    // proposal and for saving all windows.
    setLastSavedTranslations(chosen);
    saveData(chosen);
}

void TranslationStatus::on_saveAll_clicked()
{
    if (owner_recorder)
        owner_recorder->emit_save();
}

void TranslationStatus::saveAll(QString directory)
{
    if (collector.empty()) {
        deleteLater();
        return;
    }
    // The low 32 bits of the window's address keep the names of several open windows apart within
    // one folder. They are read as a signed number: 0x80000010 gives -2147483632, so a name can
    // contain a minus sign.
    const int identity = int(int32_t(uintptr_t(this)));
    saveData(directory + "/translation_src_" + fromUtf8(mirn::itoa(identity, 10)) + ".zip");
}

// Encodes the picture, builds the archive and replaces the file. Any failure shows a message and
// keeps the window open, so the user can try another place.
void TranslationStatus::saveData(QString fileName)
{
    std::string path = toUtf8(fileName);
    // Has to come before the root test and before replaceFileSafely, as both look for '/' only.
    mirn::fix_separators(path);
    QByteArray png;
    // Without a picture the PNG stays empty, and the archive then holds the XML alone.
    if (!snapshot_image.isNull()) {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!snapshot_image.save(&buffer, "PNG")) {
            QMessageBox::critical(this, "Save translation sources error", "Error generating PNG image", QMessageBox::Ok);
            return;
        }
    }
    std::string bytes;
    // A path directly below the root is what an empty "Save &All" folder
    // gives; it is refused like any other unwritable place.
    const bool at_root = path.rfind('/') == 0;
    // Evaluated left to right: the archive is built only for an accepted path and written only
    // once it is complete.
    if (at_root || !translationSourcesZip(bytes, xml, png) || !replaceFileSafely(path, bytes)) {
        QMessageBox::critical(this, "Save translation sources error", "Error saving ZIP file", QMessageBox::Ok);
        return;
    }
    // Closes the window after a successful save, and with WA_DeleteOnClose that also deletes it.
    reject();
}

// --- Snapshot capture and image positions ---

void TranslationStatus::snapshot(const QString &text, const imagepos_t &position)
{
    if (text.isEmpty() || matching_calls == nullptr)
        return;
    bool matched = false;
    for (auto i = matching_calls->constBegin(); i != matching_calls->constEnd(); ++i) {
        // Keys without a parenthesis, such as plain shortcuts, carry no number and cannot be told
        // apart, so they are passed over. The closing parenthesis keeps numbers distinct: "Save
        // (1)" does not occur in "Save (12)".
        if (!i.key().contains('(') || !text.contains(i.key()))
            continue;
        matched = true;
        // A place outside the picture, say in a part scrolled out of view, is no use to a
        // translator; the source is then recorded without one.
        const bool with_place = !position.file.empty() && intersects_image(position, snapshot_image);
        i.value()->record(collector, with_place ? &position : nullptr);
    }
    if (!matched)
        unmatched.push_back(text);
}

void TranslationStatus::do_qt_snapshot(QWidget *widget, calls_t *calls)
{
    // Borrowed from the recorder for the duration of the walk and reset before the results are
    // shown.
    matching_calls = calls;
    if (widget != nullptr) {
        QPixmap image(widget->size());
        widget->render(&image, QPoint(0, 0), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
        // The order counts: correctSnapshot needs the picture and the root, and the walk needs the
        // title height it sets and the final picture size.
        snapshot_image = image;
        snapshot_root = widget;
        correctSnapshot();
        imagepos_t none;
        qt_snapshot(widget, nullptr, none);
    } else {
        // No root is set here, so this only resets the title height.
        correctSnapshot();
        collector.temporary = true;
        // Each stored key is passed in as if it were displayed text and thereby matches itself.
        // The empty position means that it is recorded without a place.
        for (auto i = calls->constBegin(); i != calls->constEnd(); ++i)
            snapshot(i.key(), imagepos_t());
    }
    matching_calls = nullptr;
    update_visual();
}

void TranslationStatus::do_dummy_snapshot(const QPixmap &image, calls_t *calls, const QStringList &texts)
{
    imagepos_t position;
    if (!image.isNull())
        position = {image_file, 1, 1, image.width() - 2, image.height() - 2};
    snapshot_image = image;
    matching_calls = calls;
    for (const QString &text : texts)
        snapshot(text, position);
    matching_calls = nullptr;
    update_visual();
}

// Adds a drawn title strip above the picture of a main window or dialog, because rendering a
// widget leaves out the frame drawn by the window system. The window title thereby gets a place of
// its own. For other widgets the height is 0 and the picture stays unchanged.
void TranslationStatus::correctSnapshot()
{
    title_height = 0;
    if (!snapshot_root || !is_window(snapshot_root))
        return;
    title_height = 25;
    // A picture of 640 by 480 becomes 640 by 505 with the old content starting at y = 25. Every
    // position computed later adds title_height to make up for this.
    QPixmap strip(snapshot_image.width(), snapshot_image.height() + 25);
    strip.fill(Qt::transparent);
    QPainter painter(&strip);
    painter.drawPixmap(0, 25, snapshot_image);
    painter.setPen(Qt::NoPen);
    painter.fillRect(QRect(0, 0, snapshot_image.width(), 25), QColor(51, 102, 153));
    QFont font;
    font.setPixelSize(18);
    font.setWeight(75);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(10, 20, snapshot_root->windowTitle());
    // The painter has to let go of the strip before the pixmap is handed on.
    painter.end();
    snapshot_image = strip;
}

// Gives the widget's rectangle in picture coordinates, or the parent's place for a null or hidden
// widget. With a title strip, a button at (10, 40) in the window is found at (10, 65).
TranslationStatus::imagepos_t TranslationStatus::imagepos(QWidget *widget, const imagepos_t &parent) const
{
    imagepos_t p = parent;
    if (widget == nullptr || !widget->isVisible())
        return p;
    if (is_window(widget)) {
        // A window's own texts belong to its title, so they point at the strip and not at the
        // whole window.
        return {image_file, 0, 0, snapshot_image.width(), title_height};
    }
    const QPoint at = snapshot_root ? widget->mapTo(snapshot_root, QPoint(0, 0)) : QPoint(0, 0);
    // mapTo needs the root to be an ancestor of the widget, which holds for widgets reached by
    // walking down from it.
    return placed(at + QPoint(0, title_height), widget->width(), widget->height());
}

// Locates a single menu entry. Without a menu the parent's place is returned; a hidden menu has no
// place at all.
TranslationStatus::imagepos_t TranslationStatus::imagepos(const imagepos_t &parent, QMenu *menu, QAction *action) const
{
    if (menu == nullptr)
        return parent;
    if (!menu->isVisible() || !snapshot_root)
        return imagepos_t();
    const QRect r = menu->actionGeometry(action);
    return placed(menu->mapTo(snapshot_root, r.topLeft()) + QPoint(0, title_height), r.width(), r.height());
}

TranslationStatus::imagepos_t TranslationStatus::imagepos(const imagepos_t &parent, QMenuBar *menubar) const
{
    if (menubar == nullptr)
        return parent;
    // Every entry of a menu bar shares the rectangle of the whole bar.
    return imagepos(static_cast<QWidget *>(menubar), parent);
}

TranslationStatus::imagepos_t TranslationStatus::imagepos(QDockWidget *dock) const
{
    if (dock == nullptr || !dock->isVisible() || !snapshot_root)
        return imagepos_t();
    const QPoint at = dock->mapTo(snapshot_root, QPoint(0, 0)) + QPoint(0, title_height);
    int h = dock->height();
    // The title area ends where the content widget begins: a dock 200 wide with its content at y =
    // 22 gives 200 by 22. Without content the full height is used.
    if (QWidget *content = dock->widget())
        h = content->y();
    return placed(at, dock->width(), h);
}

TranslationStatus::imagepos_t TranslationStatus::imagepos(QAbstractItemView *view, const QModelIndex &index) const
{
    if (view == nullptr || !view->isVisible() || !index.isValid() || !snapshot_root)
        return imagepos_t();
    const QRect r = view->visualRect(index);
    // An item scrolled out of view or hidden has no place here; the model walk then falls back to
    // the position it was given.
    if (!r.intersects(QRect(0, 0, view->width(), view->height())))
        return imagepos_t();
    QPoint at = view->mapTo(snapshot_root, r.topLeft()) + QPoint(0, title_height);
    if (auto *tree = qobject_cast<QTreeView *>(view))
        if (tree->header() != nullptr && tree->header()->isVisible())
            at.ry() += tree->header()->height();
    return placed(at, r.width(), r.height());
}

// Visits an object and, recursively, all its children, passing every text it knows how to find to
// snapshot. For a widget, position is overwritten with its own rectangle and used by the branches
// below; for other objects, such as models, the caller's value applies. The branches are not
// exclusive, so one object can go through several. The view is given only when a model is visited
// on behalf of an item view.
void TranslationStatus::qt_snapshot(QObject *object, QAbstractItemView *view, imagepos_t &position)
{
    if (object == nullptr)
        return;
    const imagepos_t none;
    if (object->isWidgetType()) {
        auto *widget = static_cast<QWidget *>(object);
        // A hidden widget ends the walk for its whole subtree, as nothing in it can be seen in the
        // picture.
        if (!widget->isVisible())
            return;
        position = imagepos(widget, none);
        if (is_window(widget))
            snapshot(widget->windowTitle(), position);
        snapshot(widget->toolTip(), position);
        snapshot(widget->whatsThis(), position);
        snapshot(widget->statusTip(), position);
        auto *toolbar = qobject_cast<QToolBar *>(widget);
        auto *menu = qobject_cast<QMenu *>(widget);
        auto *menubar = qobject_cast<QMenuBar *>(widget);
        for (QAction *action : widget->actions()) {
            // A toolbar shows an action through a widget, so that widget is visited instead, which
            // gives the text an exact place.
            if (toolbar != nullptr && toolbar->widgetForAction(action) != nullptr) {
                imagepos_t own;
                qt_snapshot(toolbar->widgetForAction(action), nullptr, own);
                continue;
            }
            // Stays empty for actions of other widgets; their texts are recorded without a place.
            imagepos_t at;
            if (menu != nullptr)
                at = imagepos(none, menu, action);
            else if (menubar != nullptr)
                at = imagepos(none, menubar);
            snapshot(action->text(), at);
            snapshot(action->toolTip(), at);
            snapshot(action->whatsThis(), at);
            snapshot(action->statusTip(), at);
            snapshot(action->shortcut().toString(QKeySequence::PortableText), at);
        }
    }
    if (auto *bar = qobject_cast<QStatusBar *>(object))
        snapshot(bar->currentMessage(), imagepos(bar, none));
    if (auto *label = qobject_cast<QLabel *>(object))
        snapshot(label->text(), position);
    if (auto *edit = qobject_cast<QLineEdit *>(object)) {
        snapshot(edit->text(), position);
        snapshot(edit->placeholderText(), position);
    }
    if (auto *button = qobject_cast<QAbstractButton *>(object))
        snapshot(button->text(), position);
    if (auto *group = qobject_cast<QGroupBox *>(object)) {
        imagepos_t title = position;
        // The title occupies only the top of the box: 300 by 120 becomes 300 by 20, while a box 14
        // high keeps its 14.
        title.h = std::min(title.h, 20);
        snapshot(group->title(), title);
    }
    if (auto *dock = qobject_cast<QDockWidget *>(object)) {
        // A custom title bar replaces the drawn title, so its widget is visited in place of the
        // window title.
        if (dock->titleBarWidget() != nullptr) {
            imagepos_t own;
            qt_snapshot(dock->titleBarWidget(), nullptr, own);
        } else {
            snapshot(dock->windowTitle(), imagepos(dock));
        }
    }
    // Must be tested before the general item view, because QHeaderView derives from
    // QAbstractItemView and its model would otherwise be walked cell by cell.
    if (auto *header = qobject_cast<QHeaderView *>(object)) {
        qt_snapshot(header);
    } else if (auto *item_view = qobject_cast<QAbstractItemView *>(object)) {
        if (item_view->model() != nullptr) {
            imagepos_t own;
            // The view goes along so that each cell can be located through it.
            qt_snapshot(item_view->model(), item_view, own);
        }
    }
    if (auto *table = qobject_cast<QTableView *>(object)) {
        qt_snapshot(table->horizontalHeader());
        qt_snapshot(table->verticalHeader());
    } else if (auto *tree = qobject_cast<QTreeView *>(object)) {
        qt_snapshot(tree->header());
    }
    if (auto *combo = qobject_cast<QComboBox *>(object)) {
        // The entries are not visible while the box is closed, so they all take the place of the
        // box itself.
        imagepos_t copy = position;
        qt_snapshot(combo->model(), nullptr, copy);
    }
    if (auto *model = qobject_cast<QAbstractItemModel *>(object))
        qt_snapshot(model, QModelIndex(), view, position);
    if (auto *tabs = qobject_cast<QTabBar *>(object))
        for (int i = 0; i < tabs->count(); ++i)
            snapshot(tabs->tabText(i), position);
    if (auto *text = qobject_cast<QTextEdit *>(object))
        snapshot(text->toPlainText(), position);

    QStringList custom;
    const QMetaObject *meta = object->metaObject();
    // An object can offer texts that no property reveals by having an invokable customTranslate.
    // The lookup comes first because invoking a missing method makes Qt print a warning.
    if (meta->indexOfMethod("customTranslate(QStringList*)") >= 0
        && QMetaObject::invokeMethod(object, "customTranslate", Q_ARG(QStringList *, &custom)))
        for (const QString &c : custom)
            snapshot(c, position);
    QMap<QString, QWidget *> images;
    // The map travels as a void pointer, so the invoked method must cast it back to exactly this
    // map type. A text with a null widget takes the object's own place.
    if (meta->indexOfMethod("customTranslateWidgetImage(void*)") >= 0
        && QMetaObject::invokeMethod(object, "customTranslateWidgetImage", Q_ARG(void *, &images)))
        for (auto i = images.constBegin(); i != images.constEnd(); ++i)
            snapshot(i.key(), i.value() != nullptr ? imagepos(i.value(), position) : position);

    // Each child starts with an empty position, so a child that is not a widget does not inherit
    // this object's rectangle.
    for (QObject *child : object->children()) {
        imagepos_t own;
        qt_snapshot(child, nullptr, own);
    }
}

void TranslationStatus::qt_snapshot(QHeaderView *header)
{
    if (header == nullptr || header->model() == nullptr)
        return;
    // Every section uses the rectangle of the whole header. A hidden header gives an empty place,
    // and its texts are still recorded.
    const imagepos_t at = imagepos(header, imagepos_t());
    QAbstractItemModel *model = header->model();
    for (Qt::Orientation o : {Qt::Horizontal, Qt::Vertical})
        for (int section = 0; section < header->count(); ++section)
            for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::StatusTipRole), int(Qt::WhatsThisRole)})
                snapshot(model->headerData(section, o, role).toString(), at);
}

// Walks every cell below the parent index and then, depth first, the children of that cell. Only
// rows the model already reports are visited; a model that loads on demand is not asked to fetch
// more.
void TranslationStatus::qt_snapshot(QAbstractItemModel *model, const QModelIndex &parent, QAbstractItemView *view,
                                    const imagepos_t &position)
{
    if (model == nullptr)
        return;
    // Custom roles take part only if the model lists them in roleNames.
    const auto roles = model->roleNames();
    for (int row = 0; row < model->rowCount(parent); ++row) {
        for (int column = 0; column < model->columnCount(parent); ++column) {
            const QModelIndex index = model->index(row, column, parent);
            imagepos_t at = imagepos(view, index);
            // A cell without a visible place takes the one passed in, which in the recursion is
            // that of its parent cell. The children of a collapsed tree row therefore point at the
            // row itself.
            if (at.file.empty())
                at = position;
            for (auto r = roles.constBegin(); r != roles.constEnd(); ++r)
                snapshot(model->data(index, r.key()).toString(), at);
            qt_snapshot(model, index, view, at);
        }
    }
}

} // namespace QtUtils
