-- The file browser's state per context. Local to the device: OS paths belong
-- to one machine, so none of these tables is synced.

CREATE TYPE FILE_BROWSER_OS_ROOT_KIND AS ENUM ('home', 'absolute');
CREATE TYPE FILE_BROWSER_CONTEXT_ROOT_KIND AS ENUM ('context', 'link');
CREATE TYPE FILE_BROWSER_TRASH_STATE AS ENUM ('moving', 'trashed');

CREATE TABLE file_browser_link (
    id UUID PRIMARY KEY,
    context_id UUID NOT NULL REFERENCES context (id) ON DELETE CASCADE,
    target_root_kind FILE_BROWSER_OS_ROOT_KIND NOT NULL,
    target_path TEXT NOT NULL,
    display_name TEXT NOT NULL
        CHECK (char_length(display_name) BETWEEN 1 AND 255 AND char_length(trim(display_name)) > 0),
    artifact_relative_path TEXT NOT NULL CHECK (char_length(artifact_relative_path) > 0),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- "home" with an empty path is the home folder itself.
    CONSTRAINT file_browser_link_absolute_target_check
        CHECK (target_root_kind <> 'absolute' OR char_length(target_path) > 0),
    CONSTRAINT file_browser_link_context_target_unique UNIQUE (context_id, target_root_kind, target_path),
    CONSTRAINT file_browser_link_context_artifact_unique UNIQUE (context_id, artifact_relative_path)
);

CREATE INDEX file_browser_link_context_created_idx ON file_browser_link (context_id, created_at, id);

CREATE TABLE file_browser_navigation (
    id UUID PRIMARY KEY REFERENCES context (id) ON DELETE CASCADE,
    os_root_kind FILE_BROWSER_OS_ROOT_KIND NOT NULL,
    os_path TEXT NOT NULL,
    context_root_kind FILE_BROWSER_CONTEXT_ROOT_KIND NOT NULL,
    context_path TEXT NOT NULL,
    context_link_id UUID REFERENCES file_browser_link (id) ON DELETE RESTRICT,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT file_browser_navigation_absolute_os_path_check
        CHECK (os_root_kind <> 'absolute' OR char_length(os_path) > 0),
    CONSTRAINT file_browser_navigation_context_link_pair_check
        CHECK ((context_root_kind = 'context' AND context_link_id IS NULL)
            OR (context_root_kind = 'link' AND context_link_id IS NOT NULL))
);

-- A foreign key cannot say "a link of this context"; the trigger does.
-- Holds for every writer, the sync's bypass included.
CREATE FUNCTION file_browser_navigation_validate_link_context() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    IF NEW.context_link_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM file_browser_link
        WHERE id = NEW.context_link_id AND context_id = NEW.id
    ) THEN
        RAISE EXCEPTION 'file_browser_navigation link does not belong to context %', NEW.id;
    END IF;
    RETURN NEW;
END;
$fn$;

CREATE TRIGGER file_browser_navigation_validate_link_context_before_write
    BEFORE INSERT OR UPDATE OF id, context_link_id ON file_browser_navigation
    FOR EACH ROW EXECUTE FUNCTION file_browser_navigation_validate_link_context();

CREATE TABLE file_browser_trash_entry (
    id UUID PRIMARY KEY,
    context_id UUID NOT NULL REFERENCES context (id) ON DELETE CASCADE,
    trash_name TEXT NOT NULL CHECK (char_length(trash_name) > 0),
    original_relative_path TEXT NOT NULL CHECK (char_length(original_relative_path) > 0),
    state FILE_BROWSER_TRASH_STATE NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT file_browser_trash_entry_context_name_unique UNIQUE (context_id, trash_name)
);

CREATE INDEX file_browser_trash_entry_context_created_idx ON file_browser_trash_entry (context_id, created_at, id);

SELECT pool_change_attach_table('public.file_browser_link'::regclass, 'pool.fileBrowserLink.byContext', false,
    'id', 'context_id',
    ARRAY['id', 'context_id', 'target_root_kind', 'target_path', 'display_name', 'artifact_relative_path',
          'created_at', 'updated_at']::text[]);

SELECT pool_change_attach_table('public.file_browser_navigation'::regclass, 'pool.fileBrowserNavigation.byContext', false,
    'id', 'id',
    ARRAY['id', 'os_root_kind', 'os_path', 'context_root_kind', 'context_path', 'context_link_id',
          'updated_at']::text[]);

SELECT pool_change_attach_table('public.file_browser_trash_entry'::regclass, 'pool.fileBrowserTrashEntry.byContext', false,
    'id', 'context_id',
    ARRAY['id', 'context_id', 'trash_name', 'original_relative_path', 'state', 'created_at', 'updated_at']::text[]);

-- A soft-deleted context keeps its row, so the cascades never run; these rows
-- are local and go physically. The navigation goes first: it holds a link.
CREATE FUNCTION context_delete_file_browser_refs() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    DELETE FROM file_browser_navigation WHERE id = NEW.id;
    DELETE FROM file_browser_link WHERE context_id = NEW.id;
    DELETE FROM file_browser_trash_entry WHERE context_id = NEW.id;
    RETURN NULL;
END;
$fn$;

CREATE TRIGGER context_delete_file_browser_refs_after_soft_delete
    AFTER UPDATE OF deleted ON context
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true)
    EXECUTE FUNCTION context_delete_file_browser_refs();

SELECT client_ensure_updated_at_triggers();
