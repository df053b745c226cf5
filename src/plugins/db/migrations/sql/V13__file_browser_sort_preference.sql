-- The sort order the user chose per folder. The file browser builds the keys:
-- "os:..." for an OS folder, "context:<id>..." for a folder of that context.

CREATE TYPE FILE_BROWSER_SORT_COLUMN AS ENUM ('name', 'type', 'modified');
CREATE TYPE FILE_BROWSER_SORT_DIRECTION AS ENUM ('asc', 'desc');

CREATE TABLE file_browser_sort_preference (
    folder_key TEXT PRIMARY KEY,
    context_id UUID REFERENCES context (id) ON DELETE CASCADE,
    sort_column FILE_BROWSER_SORT_COLUMN NOT NULL,
    sort_direction FILE_BROWSER_SORT_DIRECTION NOT NULL,
    -- A context folder's key names its own context, so the cascade finds it.
    CHECK ((starts_with(folder_key, 'os:') AND context_id IS NULL)
        OR (context_id IS NOT NULL AND starts_with(folder_key, 'context:' || context_id::text)))
);

CREATE OR REPLACE FUNCTION context_delete_file_browser_refs() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    DELETE FROM file_browser_navigation WHERE id = NEW.id;
    DELETE FROM file_browser_link WHERE context_id = NEW.id;
    DELETE FROM file_browser_trash_entry WHERE context_id = NEW.id;
    DELETE FROM file_browser_sort_preference WHERE context_id = NEW.id;
    RETURN NULL;
END;
$fn$;
