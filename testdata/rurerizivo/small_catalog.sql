-- A small photo-editor catalog, written by hand as SQL text and loaded with the sqlite3
-- shell, so that the catalog reader is shown on a file its own code did not write. Only the
-- tables and columns the reader relies on are here.
CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, absolutePath);
CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, pathFromRoot, rootFolder);
CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, id_global, folder, idx_filename,
                            modTime, importHash);
CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global, rootFile, fileFormat,
                           copyCreationTime, orientation, captureTime, rating, pick,
                           colorLabels, aspectRatioCache, colorChannels);
CREATE TABLE Adobe_imageDevelopSettings (id_local INTEGER PRIMARY KEY, image, text);
CREATE TABLE Adobe_libraryImageDevelopHistoryStep (id_local INTEGER PRIMARY KEY, image,
                                                   dateCreated, hasDevelopAdjustments, name);
CREATE TABLE AgLibraryCollection (id_local INTEGER PRIMARY KEY, name, creationId, systemOnly);
CREATE TABLE AgLibraryCollectionImage (id_local INTEGER PRIMARY KEY, collection, image);
CREATE TABLE AgLibraryImport (id_local INTEGER PRIMARY KEY, importDate, imageCount);
CREATE TABLE AgLibraryImportImage (id_local INTEGER PRIMARY KEY, import, image);

INSERT INTO AgLibraryRootFolder VALUES (1, '/Volumes/Work/Wedding/');
INSERT INTO AgLibraryFolder VALUES (10, 'Ceremony/', 1), (11, 'Party/', 1);
INSERT INTO AgLibraryFile VALUES
  (100, '0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0', 10, 'IMG_0001.CR3', 600000000.0, 'h1'),
  (101, '1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809', 10, 'IMG_0002.NEF', 600000010.0, 'h2'),
  (102, '2B3C4D5E-6F70-8192-A3B4-C5D6E7F8091A', 11, 'IMG_0003.JPG', 600000020.0, 'h3');
INSERT INTO Adobe_images VALUES
  (1000, 'A0000000-0000-0000-0000-000000000001', 100, 'RAW', -63113817600, 'AB',
   '2019-05-04T12:34:56.78', 5, 1, 'Red', 1.5, 3),
  (1001, 'A0000000-0000-0000-0000-000000000002', 101, 'DNG', -63113817600, 'BC',
   '2019-05-04T12:35:10', NULL, 0, '', 0.66, 1),
  (1002, 'A0000000-0000-0000-0000-000000000003', 102, 'JPG', -63113817600, 'AB',
   '2019-05-04T13:00:00', 3, -1, 'Blau', 1.5, 3);
INSERT INTO Adobe_imageDevelopSettings VALUES
  (1, 1000, 's = { Exposure2012 = 0.35, Temperature = 5500 }'),
  (2, 1001, 's = { ConvertToGrayscale = true }'),
  (3, 1002, 's = { }');
INSERT INTO Adobe_libraryImageDevelopHistoryStep VALUES
  (1, 1000, 600001000.0, 1, 'Exposure'),
  (2, 1000, 600002000.0, 1, 'Export - Hard Drive'),
  (3, 1001, 600001500.0, -1, 'Import');
INSERT INTO AgLibraryCollection VALUES
  (20, 'Favourites', 'com.adobe.ag.library.collection', 0),
  (21, 'Quick Collection', 'com.adobe.ag.library.collection', 1);
INSERT INTO AgLibraryCollectionImage VALUES (1, 20, 1000), (2, 21, 1001);
INSERT INTO AgLibraryImport VALUES (1, '2019-05-05T09:00:00', 3);
INSERT INTO AgLibraryImportImage VALUES (1, 1, 1000), (2, 1, 1001), (3, 1, 1002);
